# Sourced by the scripts that build ports: reading a recipe's plain
# values, the cache name pkg gives a URL, and one port built and installed.
# The caller sets `top` (the checkout) and `work` (pkg's work directory),
# and has pkg and pkg-mkpkg on PATH.

# recipe_value RECIPE KEY [TABLE]: the string value of KEY at the top of
# RECIPE, or in its [TABLE].
recipe_value() {
  local recipe=$1 key=$2 table=${3:-}
  if [ -z "$table" ]; then
    sed -nE '/^\[/q; s/^'"$key"'[[:space:]]*=[[:space:]]*"([^"]*)".*/\1/p' "$recipe" | head -1
  else
    sed -nE '/^\['"$table"'\]/,/^\[/s/^'"$key"'[[:space:]]*=[[:space:]]*"([^"]*)".*/\1/p' "$recipe" | head -1
  fi
}

# cache_name URL: the cache entry's name pkg derives from URL, its last
# path element once trailing slashes are dropped.
cache_name() {
  local url=$1
  url=${url%"${url##*[!/]}"}
  printf '%s\n' "${url##*/}"
}

# port_recipe PORT: prints the recipe to build. A port whose archive is made
# in this checkout (local-source) gets that archive put into the cache and a
# copy of its recipe in WORK/recipes/ with the archive's checksum.
port_recipe() {
  local port=$1 dir=$top/ports/$1 file sum url copy
  if [ ! -f "$dir/local-source" ]; then
    printf '%s\n' "$dir/recipe.toml"
    return 0
  fi
  file=$top/$(head -1 "$dir/local-source")
  [ -f "$file" ] || { echo "port $port: $file is missing" >&2; return 1; }
  sum=$(sha256sum "$file" | cut -d' ' -f1)
  url=$(recipe_value "$dir/recipe.toml" url source)
  mkdir -p "$work/cache" "$work/recipes/$port"
  cp "$file" "$work/cache/.local-$port" && mv -f "$work/cache/.local-$port" "$work/cache/$(cache_name "$url")"
  copy=$work/recipes/$port/recipe.toml
  sed -E '/^\[source\]/,/^\[/s/^sha256[[:space:]]*=.*/sha256 = "'"$sum"'"/' "$dir/recipe.toml" >"$copy"
  printf '%s\n' "$copy"
}

# installed_version ROOT NAME: the version of NAME installed in ROOT, or
# nothing.
installed_version() {
  pkg info --root "$1" "$2" 2>/dev/null | sed -nE 's/^Version:[[:space:]]*//p' | head -1
}

# port_make PORT ROOT LOGDIR: builds PORT with pkg in WORK (its source
# folder unpacked afresh) and installs the package into ROOT. The output
# goes to LOGDIR/PORT.log; port_times is set to the seconds of the build
# commands, the package commands and the install. The package commands are
# taken to start when the staging folder gets its first entry.
port_make() {
  local port=$1 root=$2 logdir=$3 recipe name version log start mark poller rc=0 built installed
  log=$logdir/$port.log
  mark=$logdir/.$port.package-start
  recipe=$(port_recipe "$port") || return 1
  name=$(recipe_value "$recipe" name)
  version=$(recipe_value "$recipe" version)
  rm -rf "$work/sources/$name-$version" "$work/staging/$name-$version" "$mark"
  mkdir -p "$logdir"
  start=$(date +%s.%N)
  (
    staging=$work/staging/$name-$version
    until [ -n "$(find "$staging" -mindepth 1 -print -quit 2>/dev/null)" ]; do sleep 0.2; done
    date +%s.%N >"$mark"
  ) &
  poller=$!
  (cd "$top/ports/$port" && pkg build -w "$work" "$recipe") >"$log" 2>&1 || rc=$?
  kill "$poller" 2>/dev/null || true
  wait "$poller" 2>/dev/null || true
  built=$(date +%s.%N)
  [ $rc = 0 ] || return $rc
  pkg install --root "$root" "$work/packages/$name-$version/$name-$version.pkg.tar.zst" >>"$log" 2>&1 || return $?
  installed=$(date +%s.%N)
  local pstart=$built
  [ -f "$mark" ] && pstart=$(cat "$mark")
  port_times=$(awk -v s="$start" -v p="$pstart" -v b="$built" -v i="$installed" \
    'BEGIN { printf "%.1f %.1f %.1f", p - s, b - p, i - b }')
  rm -f "$mark"
}
