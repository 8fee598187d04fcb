#!/usr/bin/python3
"""Draws the remote's icons into this folder (run it after changing the
drawing; the PNG and ICO files it writes are kept in the tree):

    remote/page/make-icons.py

An amplifier's volume knob, white on the page's blue: a ring with a mark at
its top left. The home-screen icons have rounded corners; the maskable and
Apple ones fill their square (the system cuts its own shape), with the
knob inside the middle 80 % that every mask keeps."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
BLUE = (0x0B, 0x57, 0xD0)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(x, y, corner, scale):
    """(background, knob) for a point in the unit square, 0 or 1 each."""
    cx, cy = x - 0.5, y - 0.5
    inside = True
    if corner > 0:
        qx, qy = max(abs(cx) - (0.5 - corner), 0.0), max(abs(cy) - (0.5 - corner), 0.0)
        inside = qx * qx + qy * qy <= corner * corner
    r = math.hypot(cx, cy) / scale
    ring = 0.27 <= r <= 0.36
    # The knob's mark: a short bar inside the ring, at half past ten.
    a = math.radians(135)
    ux, uy = math.cos(a), -math.sin(a)
    along = (cx * ux + cy * uy) / scale
    across = abs(-cx * uy + cy * ux) / scale
    mark = 0.04 <= along <= 0.22 and across <= 0.04
    return inside, inside and (ring or mark)


def draw(size, corner, scale):
    n = 4  # samples per pixel each way
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            bg = fg = 0
            for sy in range(n):
                for sx in range(n):
                    b, f = coverage((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, corner, scale)
                    bg += b
                    fg += f
            total = n * n
            alpha = bg / total
            t = fg / bg if bg else 0.0
            rgb = [round(BLUE[i] + (WHITE[i] - BLUE[i]) * t) for i in range(3)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(pngs):
    """An ICO file holding PNG images (each (size, bytes))."""
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, data = b"", b""
    for size, png in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return head + entries + data


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


write("icon-192.png", draw(192, 0.18, 1.0))
write("icon-512.png", draw(512, 0.18, 1.0))
write("icon-maskable-512.png", draw(512, 0.0, 0.8))
write("apple-touch-icon.png", draw(180, 0.0, 0.9))
write("favicon.ico", ico([(16, draw(16, 0.18, 1.15)), (32, draw(32, 0.18, 1.1))]))
