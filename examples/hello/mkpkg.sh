#!/bin/sh
# Turns a staging folder into a package file: writes .pkginfo at its top,
# listing every file and link below it, then packs the folder with tar and
# zstd into <work dir>/packages/<name>-<version>/<name>-<version>.pkg.tar.zst
# (the staging folder is <work dir>/staging/<name>-<version>).
#
# Usage: sh mkpkg.sh STAGING NAME VERSION [DESCRIPTION WORDS...]
# Recipe commands run without a shell, so the description arrives as
# separate words; they are joined with single blanks again here.
set -eu

staging=$1
name=$2
version=$3
shift 3
description="$*"

work=$(dirname "$(dirname "$staging")")
out_dir=$work/packages/$name-$version
out=$out_dir/$name-$version.pkg.tar.zst

# A TOML basic string: backslashes and double quotes escaped. (File names
# holding control characters are not supported by this script.)
str() {
  printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"
}

cd "$staging"
rm -f .pkginfo
{
  printf 'name = %s\n' "$(str "$name")"
  printf 'version = %s\n' "$(str "$version")"
  printf 'description = %s\n' "$(str "$description")"
  printf 'dependencies = []\n'
  printf 'files = ['
  sep=
  find . ! -path ./.pkginfo \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
    printf '%s%s' "$sep" "$(str "$f")"
    sep=', '
  done
  printf ']\n'
  printf 'install_date = %s\n' "$(str "$(date -u +%Y-%m-%dT%H:%M:%SZ)")"
} > .pkginfo

mkdir -p "$out_dir"
{
  echo .pkginfo
  find . -mindepth 1 -maxdepth 1 ! -name .pkginfo -printf '%P\n'
} | tar --zstd -cf "$out" --owner=0 --group=0 -T -
