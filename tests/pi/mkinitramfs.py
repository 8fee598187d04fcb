#!/usr/bin/env python3
"""Writes a gzipped initramfs (cpio "newc") from a list, for tests/pi/run.

    mkinitramfs.py OUT.gz < LIST

LIST has one entry a line, as the kernel's gen_init_cpio reads them (only
what the Pi test needs):
    dir PATH MODE
    file PATH HOSTFILE MODE
    slink PATH TARGET
    nod PATH MODE c|b MAJOR MINOR
Everything belongs to root.
"""

import gzip
import os
import stat
import sys


def header(ino: int, mode: int, size: int, name: bytes, rdev: tuple[int, int] = (0, 0)) -> bytes:
    fields = [ino, mode, 0, 0, 1, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    h = b"070701" + b"".join(b"%08X" % f for f in fields) + name + b"\0"
    return h + b"\0" * (-len(h) % 4)


def main() -> int:
    out = []
    ino = 1
    for raw in sys.stdin.read().splitlines():
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        kind, path = words[0], words[1].lstrip("/").encode()
        data = b""
        rdev = (0, 0)
        if kind == "dir":
            mode = stat.S_IFDIR | int(words[2], 8)
        elif kind == "file":
            with open(words[2], "rb") as fh:
                data = fh.read()
            mode = stat.S_IFREG | int(words[3], 8)
        elif kind == "slink":
            data = words[2].encode()
            mode = stat.S_IFLNK | 0o777
        elif kind == "nod":
            mode = (stat.S_IFCHR if words[3] == "c" else stat.S_IFBLK) | int(words[2], 8)
            rdev = (int(words[4]), int(words[5]))
        else:
            raise SystemExit(f"mkinitramfs: unknown entry {raw!r}")
        out.append(header(ino, mode, len(data), path, rdev) + data + b"\0" * (-len(data) % 4))
        ino += 1
    out.append(header(0, 0, 0, b"TRAILER!!!"))
    tmp = sys.argv[1] + ".tmp"
    with gzip.open(tmp, "wb", compresslevel=1) as fh:
        fh.write(b"".join(out))
    os.replace(tmp, sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
