#!/usr/bin/env bash
# Unpacking speed of pkg against GNU tar (with its external decompressor)
# and bsdtar, on one large source tree packed as .tar.gz, .tar.xz, .tar.zst
# and .zip. Prints the median wall time of each tool and the ratios.
#
#   bench/unpack/run.sh [BUILD_DIR]
#
# BUILD_DIR holds bench/unpack/unpack-driver (default: ./build). The inputs
# live in $BENCH_DIR (default /tmp/pkg-bench-unpack), outside the repo:
# the tree comes from $SOURCE_TREE, else from the binutils-source package's
# tarball when installed, else it is generated (about 40000 files, 300 MB).
# $RUNS (default 3) timed runs per tool and format.
set -euo pipefail

build=${1:-build}
driver="$build/bench/unpack/unpack-driver"
[ -x "$driver" ] || { echo "run.sh: no $driver (build the unpack-driver target)" >&2; exit 2; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
work=${BENCH_DIR:-/tmp/pkg-bench-unpack}
runs=${RUNS:-3}
mkdir -p "$work"
cd "$work"

make_tree() {
  if [ -n "${SOURCE_TREE:-}" ]; then
    cp -a "$SOURCE_TREE" tree
    return
  fi
  local tarball
  tarball=$(ls /usr/src/binutils/binutils-*.tar.* 2>/dev/null | head -1 || true)
  if [ -n "$tarball" ]; then
    mkdir tree && tar -xf "$tarball" -C tree
    return
  fi
  echo "generating a source-like tree..." >&2
  python3 - <<'PY'
import os, random
random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(random.randint(2, 12)))
         for _ in range(5000)]
total = 0
n = 0
for top in range(40):
    for sub in range(25):
        d = f"tree/pkg{top:02d}/module{sub:02d}"
        os.makedirs(d, exist_ok=True)
        for f in range(40):
            size = int(random.paretovariate(1.3) * 2500)
            size = min(size, 2_000_000)
            lines = []
            length = 0
            while length < size:
                line = ' '.join(random.choices(words, k=random.randint(3, 14)))
                lines.append(line)
                length += len(line) + 1
            with open(f"{d}/file{f:02d}.c", "w") as fh:
                fh.write('\n'.join(lines))
            total += length
            n += 1
print(f"{n} files, {total // (1 << 20)} MiB")
PY
}

if [ ! -d tree ]; then make_tree; fi
[ -f src.tar.gz ] || tar -czf src.tar.gz tree
[ -f src.tar.xz ] || tar -cf - tree | xz -T0 -6 > src.tar.xz
[ -f src.tar.zst ] || tar -cf - tree | zstd -q -T0 -19 -o src.tar.zst
[ -f src.zip ] || zip -qr src.zip tree
echo "tree: $(find tree -type f | wc -l) files, $(du -sm tree | cut -f1) MiB; archives:"
ls -l src.tar.gz src.tar.xz src.tar.zst src.zip | awk '{printf "  %-12s %6d MiB\n", $NF, $5 / 1048576}'

# Median wall seconds of running "$@" into a fresh directory "out" each time.
timed() {
  local times=()
  for _ in $(seq "$runs"); do
    rm -rf out && mkdir out
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  rm -rf out
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

ratio() { echo "scale=2; $1 / $2" | bc; }

# Peak resident memory of one pkg run, in MiB.
peak() {
  rm -rf out && mkdir out
  /usr/bin/time -f %M -o peak.txt "$driver" "$1" out >/dev/null 2>&1
  rm -rf out
  echo $(( $(tail -1 peak.txt) / 1024 ))
}

printf '\n%-12s %10s %10s %10s %12s %12s %9s\n' format pkg gnu-tar bsdtar pkg/gnu-tar pkg/bsdtar "pkg MiB"
for a in src.tar.gz src.tar.xz src.tar.zst; do
  p=$(timed "$driver" "$a" out)
  case $a in
    *.gz) g=$(timed tar -xzf "$a" -C out) ;;
    *.xz) g=$(timed tar -xJf "$a" -C out) ;;
    *.zst) g=$(timed tar --zstd -xf "$a" -C out) ;;
  esac
  b=$(timed bsdtar -xf "$a" -C out)
  printf '%-12s %10.3f %10.3f %10.3f %12s %12s %9s\n' "$a" "$p" "$g" "$b" "$(ratio "$p" "$g")" "$(ratio "$p" "$b")" \
    "$(peak "$a")"
done
# GNU tar cannot read zip; unzip stands in for it.
p=$(timed "$driver" src.zip out)
u=$(timed unzip -q src.zip -d out)
b=$(timed bsdtar -xf src.zip -C out)
printf '%-12s %10.3f %10.3f %10.3f %12s %12s %9s   (unzip in the gnu-tar column)\n' src.zip "$p" "$u" "$b" \
  "$(ratio "$p" "$u")" "$(ratio "$p" "$b")" "$(peak src.zip)"
