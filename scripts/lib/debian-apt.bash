# Sourced by the scripts that fetch Debian's source packages: a private apt
# whose source entries are derived from the machine's own, with its own
# lists and cache under one folder, so the host's apt state is never changed
# (apt still checks the signatures of what it fetches).
#
#   debian_apt_init DIR   makes DIR/apt and sets the array debian_apt_opts
#   debian_apt_update     refreshes the private lists (status below)
#   apt-get "${debian_apt_opts[@]}" source --download-only NAME=VERSION

debian_apt_init() {
  local dir=$1/apt f
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  rm -f "$dir/sources.list.d/"*
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >"$dir/sources.list.d/$(basename "$f")"
  done
  debian_apt_dir=$dir
  debian_apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache")
}

# Returns 0 with fresh lists, 1 when only an earlier run's lists are there,
# 2 when there are none. (A list that cannot be fetched is only a warning
# to a plain update.)
debian_apt_update() {
  if apt-get "${debian_apt_opts[@]}" -qq --error-on=any update >"$debian_apt_dir/update.log" 2>&1; then
    return 0
  fi
  compgen -G "$debian_apt_dir/lists/*_Sources*" >/dev/null || return 2
  return 1
}
