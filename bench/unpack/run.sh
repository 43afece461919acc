#!/usr/bin/env bash
# Unpacking a real source tree, whole process against whole process: a
# cache-hit `pkg build` (SHA-256 check of the cached archive, unpacking, one
# trivial command) against `sha256sum -c` followed by GNU tar with its usual
# decompressor (unzip for zip), bsdtar, or GNU tar with a parallel
# decompressor ("par": pigz, lbzip2, xz -T0, zstd -T0, lz4, which has no
# threads), on the same file, runs alternating. Prints per kind the median
# wall seconds with min-max, the ratio pkg / best peer and pkg's peak memory,
# then whether pkg's tree is the one GNU tar unpacks from the same file
# (compare.py beside this script: bytes, modes, times, links; for zip, the
# tree the zip was made from; directories GNU tar stamps with the time of
# unpacking are counted apart).
#
#   bench/unpack/run.sh [--cores N | --cpus LIST] [--before OLD_PKG] [--one-writer]
#                       [PKG_BINARY] [KIND...]
#
# --cores N confines every command to CPUs 0 to N-1 (taskset), --cpus LIST
# to the CPUs taskset's list names (8-14, 13,14). --one-writer also times
# the unpacking alone (bench/unpack's unpack-driver, beside PKG_BINARY's
# build) with its writer threads and with one writer, the files written on
# the reading thread: "drv s", "w1 s" and their ratio show what the threads
# cost or gain; and the floor (bench/unpack's unpack-floor: the same tree
# written by the same writer pool from memory, its own timing of the
# writing alone): "floor s" and drv/floor show what reading and placing
# add to creating the files. --before
# times a second pkg binary (an older build) in the same runs, in a column
# of its own with its peak memory, so that a change is measured against the
# same load. PKG_BINARY defaults to ./build/pkg; KINDs are tar tar.gz tar.xz
# tar.zst tar.bz2 tar.lz4 zip (default: all).
#
# Input: the Linux 6.1 tree from Debian's linux-source-6.1 package
# (`apt-get install linux-source-6.1` puts /usr/src/linux-source-6.1.tar.xz
# there, 55 xz blocks as Debian ships it), recompressed once per kind into
# $BENCH_DIR (default /var/tmp/pkg-bench/unpack, outside the repo): .tar.gz by
# gzip -6, .tar.zst by zstd -19 (one frame), .tar.bz2 by bzip2 -9 (one
# stream), .tar.lz4 by lz4 -1, .zip by Info-ZIP from the unpacked tree.
# Without that package a generated tree stands in (about 40000 files).
# $RUNS (default 3) runs of each command; $SOURCE_TARBALL names another .tar.xz.
# Other work on the machine shows in the figures: the load is printed before
# and after. Run as root under umask 022, as GNU tar's reference then is.
set -euo pipefail
umask 022

here=$(dirname "$(readlink -f "$0")")
pin=()
before=""
onewriter=""
while [ $# -gt 0 ]; do
  case $1 in
    --cores)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --cores needs a count" >&2; exit 2; }
      pin=(taskset -c "0-$(($2 - 1))")
      shift 2 ;;
    --cpus)
      [[ "${2:-}" =~ ^[0-9][0-9,-]*$ ]] || { echo "run.sh: --cpus needs a CPU list" >&2; exit 2; }
      pin=(taskset -c "$2")
      shift 2 ;;
    --one-writer)
      onewriter=1
      shift ;;
    --before)
      before=$(readlink -f "${2:-}")
      [ -x "$before" ] || { echo "run.sh: no pkg binary at ${2:-}" >&2; exit 2; }
      shift 2 ;;
    *) break ;;
  esac
done
pkg=$(readlink -f "${1:-build/pkg}")
shift || true
[ -x "$pkg" ] || { echo "run.sh: no pkg binary at $pkg" >&2; exit 2; }
driver=$(dirname "$pkg")/bench/unpack/unpack-driver
floor=$(dirname "$pkg")/bench/unpack/unpack-floor
if [ -n "$onewriter" ] && { [ ! -x "$driver" ] || [ ! -x "$floor" ]; }; then
  echo "run.sh: --one-writer needs $driver and $floor (cmake --build build --target unpack-driver unpack-floor)" >&2
  exit 2
fi
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(tar tar.gz tar.xz tar.zst tar.bz2 tar.lz4 zip)
work=${BENCH_DIR:-/var/tmp/pkg-bench/unpack}
runs=${RUNS:-3}
src=${SOURCE_TARBALL:-/usr/src/linux-source-6.1.tar.xz}
threads=$(nproc)
mkdir -p "$work"
cd "$work"

generate_tree() {
  echo "run.sh: $src missing, generating a source-like tree" >&2
  python3 - <<'PY'
import os, random
random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(random.randint(2, 12)))
         for _ in range(5000)]
for top in range(40):
    for sub in range(25):
        d = f"tree/pkg{top:02d}/module{sub:02d}"
        os.makedirs(d, exist_ok=True)
        for f in range(40):
            size = min(int(random.paretovariate(1.3) * 2500), 2_000_000)
            lines, length = [], 0
            while length < size:
                line = ' '.join(random.choices(words, k=random.randint(3, 14)))
                lines.append(line)
                length += len(line) + 1
            with open(f"{d}/file{f:02d}.c", "w") as fh:
                fh.write('\n'.join(lines))
PY
  tar -cf src.tar -C tree .
  xz -T"$threads" -6 -k src.tar
}

# The inputs, each made once.
if [ ! -f src.tar.xz ]; then
  if [ -f "$src" ]; then cp "$src" src.tar.xz; else generate_tree; fi
fi
[ -f src.tar ] || xz -dc src.tar.xz > src.tar
[ -f src.tar.gz ] || gzip -6 -c src.tar > src.tar.gz
[ -f src.tar.zst ] || zstd -q -19 -T"$threads" -c src.tar > src.tar.zst
[ -f src.tar.bz2 ] || bzip2 -9 -c src.tar > src.tar.bz2
[ -f src.tar.lz4 ] || lz4 -q -1 -c src.tar > src.tar.lz4
if [ ! -f src.zip ]; then
  rm -rf ziptree && mkdir ziptree && tar -xf src.tar -C ziptree
  (cd ziptree && zip -qry ../src.zip .)
  rm -rf ziptree
fi

# Wall seconds and peak KiB of one command, its output thrown away.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" ${pin[@]+"${pin[@]}"} "$@" >/dev/null 2>"$work/err.txt" ||
    { echo "failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
  tail -1 "$work/time.txt"
}

# The seconds unpack-floor gives for its writing.
floored() {
  local out rc=0
  out=$(${pin[@]+"${pin[@]}"} "$floor" "$@" 2>"$work/err.txt") || rc=$?
  case $out in
    "floor: "*) echo "${out#floor: }" ;;
    *) echo "failed (status $rc): $floor $*" >&2; cat "$work/err.txt" >&2; exit 1 ;;
  esac
}

# "median (min-max)" of the numbers on standard input.
summary() { sort -n | awk '{v[NR]=$1} END {printf "%.2f (%.2f-%.2f)", v[int((NR+1)/2)], v[1], v[NR]}'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

printf 'cpus: %s; load: %s\n' "$(${pin[@]+"${pin[@]}"} nproc)" "$(uptime | sed 's/.*load average: //')"
printf '%-8s %-19s %-19s %-19s %-19s %6s %7s %-19s %6s %7s %-19s %-19s %6s %-19s %9s %s\n' kind "pkg s" "GNU tar s" \
  "bsdtar s" "par s" ratio "pkg MiB" "before s" ratio "bef MiB" "drv s" "w1 s" drv/w1 "floor s" drv/floor tree
for kind in "${kinds[@]}"; do
  a="src.$kind"
  [ -f "$a" ] || { echo "run.sh: no $a" >&2; exit 2; }
  sum=$(sha256sum "$a" | cut -c1-64)
  # A work directory whose cache already holds the verified archive.
  rm -rf w && mkdir -p w/cache && ln "$a" "w/cache/linux-6.1.$kind"
  cat > recipe.toml <<EOF
name = "linux"
version = "6.1"
[source]
url = "http://127.0.0.1:9/linux-6.1.$kind"
sha256 = "$sum"
[build]
commands = ["true"]
EOF
  echo "$sum  $a" > sum.txt
  par=""
  case $kind in
    tar) gnu="tar -xf $a" ;;
    tar.gz) gnu="tar -xzf $a" par="tar -I pigz -xf $a" ;;
    tar.xz) gnu="tar -xJf $a" par="tar -I 'xz -T0' -xf $a" ;;
    tar.zst) gnu="tar --zstd -xf $a" par="tar -I 'zstd -T0' -xf $a" ;;
    tar.bz2) gnu="tar -xjf $a" par="tar -I lbzip2 -xf $a" ;;
    tar.lz4) gnu="tar -I lz4 -xf $a" par="tar -I lz4 -xf $a" ;;
    zip) gnu="" ;;  # GNU tar cannot read zip: unzip stands in
  esac
  : > p.txt; : > g.txt; : > b.txt; : > q.txt; : > o.txt; : > d.txt; : > d1.txt; : > f.txt
  for _ in $(seq "$runs"); do
    if [ -n "$before" ]; then
      rm -rf w/sources w/staging w/packages
      timed "$before" build recipe.toml -w w >> o.txt
    fi
    rm -rf w/sources w/staging w/packages
    timed "$pkg" build recipe.toml -w w >> p.txt  # its tree is checked below
    rm -rf out && mkdir out
    if [ "$kind" = zip ]; then
      timed sh -c "sha256sum -c --quiet sum.txt && cd out && unzip -q ../$a" >> g.txt
    else
      timed sh -c "sha256sum -c --quiet sum.txt && $gnu -C out" >> g.txt
    fi
    rm -rf out && mkdir out
    timed sh -c "sha256sum -c --quiet sum.txt && bsdtar -xf $a -C out" >> b.txt
    if [ -n "$par" ]; then
      rm -rf out && mkdir out
      timed sh -c "sha256sum -c --quiet sum.txt && $par -C out" >> q.txt
    fi
    if [ -n "$onewriter" ]; then
      rm -rf out
      timed "$driver" "$a" out >> d.txt
      rm -rf out
      timed "$driver" "$a" out 1 >> d1.txt
      rm -rf out
      floored "$a" out >> f.txt
    fi
  done
  # The reference: GNU tar's tree from the same file (for zip, from the tar
  # the zip was made of), next to pkg's tree from its last run.
  rm -rf out && mkdir out
  since=$(date +%s%N)
  if [ "$kind" = zip ]; then tar -xf src.tar -C out; else sh -c "$gnu -C out"; fi
  tree=$(python3 "$here/compare.py" --fresh-since "$since" w/sources/linux-6.1 out | tail -1) || true
  rm -rf out w/sources
  best=$( (cut -d' ' -f1 g.txt | median; cut -d' ' -f1 b.txt | median
           if [ -s q.txt ]; then cut -d' ' -f1 q.txt | median; fi) | sort -n | head -1)
  pm=$(cut -d' ' -f1 p.txt | median)
  peak=$(cut -d' ' -f2 p.txt | sort -n | tail -1)
  parcol=-
  [ -s q.txt ] && parcol=$(cut -d' ' -f1 q.txt | summary)
  oldcol=- oldratio=- oldpeak=-
  if [ -s o.txt ]; then
    oldcol=$(cut -d' ' -f1 o.txt | summary)
    oldratio=$(printf '%.2f' "$(echo "$(cut -d' ' -f1 o.txt | median) / $best" | bc -l)")
    oldpeak=$(($(cut -d' ' -f2 o.txt | sort -n | tail -1) / 1024))
  fi
  drvcol=- w1col=- drvratio=- floorcol=- floorratio=-
  if [ -s d.txt ]; then
    floorcol=$(summary < f.txt)
    floorratio=$(printf '%.2f' "$(echo "$(cut -d' ' -f1 d.txt | median) / $(median < f.txt)" | bc -l)")
    drvcol=$(cut -d' ' -f1 d.txt | summary)
    w1col=$(cut -d' ' -f1 d1.txt | summary)
    drvratio=$(printf '%.2f' "$(echo "$(cut -d' ' -f1 d.txt | median) / $(cut -d' ' -f1 d1.txt | median)" | bc -l)")
  fi
  printf '%-8s %-19s %-19s %-19s %-19s %6.2f %7d %-19s %6s %7s %-19s %-19s %6s %-19s %9s %s\n' "$kind" \
    "$(cut -d' ' -f1 p.txt | summary)" "$(cut -d' ' -f1 g.txt | summary)" "$(cut -d' ' -f1 b.txt | summary)" "$parcol" \
    "$(echo "$pm / $best" | bc -l)" $((peak / 1024)) "$oldcol" "$oldratio" "$oldpeak" "$drvcol" "$w1col" "$drvratio" \
    "$floorcol" "$floorratio" "$tree"
done
printf 'load: %s\n' "$(uptime | sed 's/.*load average: //')"
