#!/usr/bin/env bash
# Whole-process unpacking of the Linux 6.1 tree per compression kind, for
# the codec layers: pkg's unpack-driver against GNU tar and bsdtar, run in
# turn (A B C A B C ...). Prints median and min-max wall seconds, peak memory and
# the ratio of pkg's median to the best peer's. Each run unpacks into a
# fresh folder, removed after its timing: removing 78,000 files takes
# longer than unpacking them.
#
#   bench/codecs/whole.sh [BUILD_DIR] [KIND...]    KIND: xz bz2 pbz2 lz4 gz zst
#
# The inputs are made once in $BENCH_DIR (default /var/tmp/pkg-bench/codecs),
# outside the repo, from Debian's linux-source-6.1 package
# (apt-get install linux-source-6.1): linux.tar.xz is Debian's file as it
# ships (55 blocks), the others are recompressed from it (pbz2: pbzip2 -9,
# many streams; bz2: lbzip2 -9, one stream of many blocks; lz4 default;
# gz -6; zst -19, one frame). $RUNS (default 3) runs per tool and kind;
# $PKG_DRIVER names another unpack-driver to time in pkg's place.
set -euo pipefail

build=${1:-build}
shift || true
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(xz pbz2 bz2 lz4 gz zst)
driver=${PKG_DRIVER:-$build/bench/unpack/unpack-driver}
[ -x "$driver" ] || { echo "whole.sh: no $driver (build the unpack-driver target)" >&2; exit 2; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
work=${BENCH_DIR:-/var/tmp/pkg-bench/codecs}
runs=${RUNS:-3}
src=/usr/src/linux-source-6.1.tar.xz
[ -f "$src" ] || { echo "whole.sh: $src missing (apt-get install linux-source-6.1)" >&2; exit 2; }
mkdir -p "$work"
cd "$work"

[ -f linux.tar.xz ] || cp "$src" linux.tar.xz
[ -f linux.tar ] || xz -dc linux.tar.xz > linux.tar
make_input() {
  case $1 in
    pbz2) [ -f linux.pbzip2.tar.bz2 ] || pbzip2 -9 -c linux.tar > linux.pbzip2.tar.bz2 ;;
    bz2) [ -f linux.lbzip2.tar.bz2 ] || lbzip2 -9 -c linux.tar > linux.lbzip2.tar.bz2 ;;
    lz4) [ -f linux.tar.lz4 ] || lz4 -q -c linux.tar > linux.tar.lz4 ;;
    gz) [ -f linux.tar.gz ] || gzip -6 -c linux.tar > linux.tar.gz ;;
    zst) [ -f linux.tar.zst ] || zstd -q -19 -T0 -c linux.tar > linux.tar.zst ;;
  esac
}
input_of() {
  case $1 in
    xz) echo linux.tar.xz ;; pbz2) echo linux.pbzip2.tar.bz2 ;; bz2) echo linux.lbzip2.tar.bz2 ;;
    lz4) echo linux.tar.lz4 ;; gz) echo linux.tar.gz ;; zst) echo linux.tar.zst ;;
  esac
}

# One timed run: "seconds peak-KiB" of the command, unpacking into out/.
timed() {
  mkdir out
  /usr/bin/time -f "%e %M" -o time.txt "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat time.txt
  rm -rf out
}

stats() {  # median, min-max of the first column; largest second column
  sort -n | awk '{t[NR]=$1; if ($2>m) m=$2} END {printf "%.2f (%.2f-%.2f) %d MiB", t[int((NR+1)/2)], t[1], t[NR], m/1024}'
}

for kind in "${kinds[@]}"; do
  make_input "$kind"
  in=$(input_of "$kind")
  : > pkg.txt; : > gnu.txt; : > bsd.txt
  for _ in $(seq "$runs"); do
    timed "$driver" "$in" out >> pkg.txt
    case $kind in
      lz4) timed sh -c "lz4 -dc $in | tar -xf - -C out" >> gnu.txt ;;  # GNU tar has no lz4 of its own
      *) timed tar -xf "$in" -C out >> gnu.txt ;;
    esac
    timed bsdtar -xf "$in" -C out >> bsd.txt
  done
  p=$(stats < pkg.txt); g=$(stats < gnu.txt); b=$(stats < bsd.txt)
  best=$(printf '%s\n%s\n' "${g%% *}" "${b%% *}" | sort -n | head -1)
  printf '%-5s pkg %s | GNU tar %s | bsdtar %s | ratio %.2f | load %s\n' "$kind" "$p" "$g" "$b" \
    "$(awk -v a="${p%% *}" -v b="$best" 'BEGIN {print a / b}')" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
rm -rf out time.txt pkg.txt gnu.txt bsd.txt
