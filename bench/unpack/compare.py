#!/usr/bin/env python3
"""compare.py [--fresh-since NS] A B: whether two unpacked trees are the same
below their tops.

Compares every path's type, permission bits (setuid, setgid and sticky
included), modification time to the nanosecond, size and bytes, link
targets, and which regular files are hard links of each other. Ownership is
not compared (pkg never changes it). The two top folders themselves are not
compared: the caller made them. Prints one line with the count of paths, or
the first differences and exits 1.

--fresh-since NS: a directory of B whose time is NS (nanoseconds since the
epoch) or later was stamped at unpacking, not from the archive: GNU tar sets
a directory's time when it leaves the directory, and an archive that comes
back into it later (the Linux tarball does, 125 times) leaves the time of
unpacking. Such directories are counted apart, not as differences.
"""
import os
import stat
import sys


def walk(top):
    """Relative path -> lstat result, every path below top."""
    out = {}
    stack = [""]
    while stack:
        rel = stack.pop()
        with os.scandir(os.path.join(top, rel)) as it:
            for e in it:
                r = os.path.join(rel, e.name)
                st = os.lstat(os.path.join(top, r))
                out[r] = st
                if stat.S_ISDIR(st.st_mode):
                    stack.append(r)
    return out


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(1 << 20)
            y = fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def link_groups(top, tree):
    """Relative path -> the first path (in name order) of its inode."""
    first = {}
    out = {}
    for r in sorted(tree):
        st = tree[r]
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            out[r] = first.setdefault((st.st_dev, st.st_ino), r)
    return out


def main():
    args = sys.argv[1:]
    fresh = None
    if len(args) == 4 and args[0] == "--fresh-since":
        fresh = int(args[1])
        args = args[2:]
    if len(args) != 2:
        print("usage: compare.py [--fresh-since NS] A B", file=sys.stderr)
        return 2
    a, b = args
    stamped = 0
    ta, tb = walk(a), walk(b)
    diffs = []
    for r in sorted(set(ta) - set(tb)):
        diffs.append(f"only in {a}: {r}")
    for r in sorted(set(tb) - set(ta)):
        diffs.append(f"only in {b}: {r}")
    for r in sorted(set(ta) & set(tb)):
        sa, sb = ta[r], tb[r]
        if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
            diffs.append(f"{r}: type {stat.S_IFMT(sa.st_mode):o} vs {stat.S_IFMT(sb.st_mode):o}")
            continue
        if not stat.S_ISLNK(sa.st_mode) and stat.S_IMODE(sa.st_mode) != stat.S_IMODE(sb.st_mode):
            diffs.append(f"{r}: mode {stat.S_IMODE(sa.st_mode):04o} vs {stat.S_IMODE(sb.st_mode):04o}")
        if (sa.st_mtime_ns != sb.st_mtime_ns and fresh is not None and stat.S_ISDIR(sb.st_mode)
                and sb.st_mtime_ns >= fresh):
            stamped += 1
        elif sa.st_mtime_ns != sb.st_mtime_ns:
            diffs.append(f"{r}: mtime {sa.st_mtime_ns} vs {sb.st_mtime_ns}")
        if stat.S_ISLNK(sa.st_mode):
            la, lb = os.readlink(os.path.join(a, r)), os.readlink(os.path.join(b, r))
            if la != lb:
                diffs.append(f"{r}: link {la!r} vs {lb!r}")
        elif stat.S_ISREG(sa.st_mode):
            if sa.st_size != sb.st_size:
                diffs.append(f"{r}: size {sa.st_size} vs {sb.st_size}")
            elif not same_bytes(os.path.join(a, r), os.path.join(b, r)):
                diffs.append(f"{r}: bytes differ")
    ga, gb = link_groups(a, ta), link_groups(b, tb)
    for r in sorted(set(ga) | set(gb)):
        if ga.get(r) != gb.get(r):
            diffs.append(f"{r}: hard link of {ga.get(r)} vs {gb.get(r)}")
    if diffs:
        for d in diffs[:20]:
            print(d)
        print(f"{len(diffs)} differences over {len(ta)} and {len(tb)} paths")
        return 1
    note = f" ({stamped} directories of B stamped at unpacking)" if stamped else ""
    print(f"same: {len(ta)} paths{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
