#!/usr/bin/env python3
"""Draws the program's icon (an orange cartoon fox) and writes ui/public/favicon.ico (one 256x256 PNG inside an ICO)
and ui/public/app-icon.png (32x32). Run by hand when the picture changes; the outputs are committed."""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(size, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4:(y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


ORANGE = (236, 118, 38)
DARK = (120, 52, 20)
CREAM = (252, 238, 220)
INK = (30, 22, 20)


def in_tri(px, py, a, b, c):
    def s(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1, d2, d3 = s((px, py), a, b), s((px, py), b, c), s((px, py), c, a)
    return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))


def ellipse(px, py, cx, cy, rx, ry):
    return ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1.0


def colour_at(x, y):
    """Unit square, y down. Layers painted back to front; None is transparent."""
    c = None
    # tail curling round the body
    if ellipse(x, y, 0.74, 0.80, 0.20, 0.12): c = ORANGE
    if ellipse(x, y, 0.88, 0.78, 0.08, 0.07): c = CREAM
    # seated body
    if ellipse(x, y, 0.50, 0.74, 0.24, 0.22): c = ORANGE
    if ellipse(x, y, 0.50, 0.78, 0.12, 0.16): c = CREAM
    # paws
    if ellipse(x, y, 0.42, 0.94, 0.07, 0.04) or ellipse(x, y, 0.58, 0.94, 0.07, 0.04): c = DARK
    # ears
    if in_tri(x, y, (0.26, 0.10), (0.20, 0.40), (0.44, 0.30)): c = ORANGE
    if in_tri(x, y, (0.74, 0.10), (0.80, 0.40), (0.56, 0.30)): c = ORANGE
    if in_tri(x, y, (0.27, 0.17), (0.25, 0.36), (0.38, 0.30)): c = DARK
    if in_tri(x, y, (0.73, 0.17), (0.75, 0.36), (0.62, 0.30)): c = DARK
    # head with cheeks and snout
    if ellipse(x, y, 0.50, 0.42, 0.25, 0.19): c = ORANGE
    if in_tri(x, y, (0.26, 0.44), (0.74, 0.44), (0.50, 0.62)): c = CREAM
    if ellipse(x, y, 0.50, 0.59, 0.035, 0.028): c = INK
    if ellipse(x, y, 0.40, 0.41, 0.03, 0.04) or ellipse(x, y, 0.60, 0.41, 0.03, 0.04): c = INK
    return c


def render(size, samples=4):
    out = bytearray()
    for j in range(size):
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(samples):
                for si in range(samples):
                    c = colour_at((i + (si + 0.5) / samples) / size, (j + (sj + 0.5) / samples) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = samples * samples
            a = acc[3] / n
            if a == 0:
                out += bytes(4)
            else:
                k = 255 / acc[3]
                out += bytes((round(acc[0] * k), round(acc[1] * k), round(acc[2] * k), round(a)))
    return out


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent) / "ui" / "public"
    root.mkdir(parents=True, exist_ok=True)
    big = png(256, render(256, 3))
    ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(big), 22) + big
    (root / "favicon.ico").write_bytes(ico)
    (root / "app-icon.png").write_bytes(png(32, render(32, 4)))


if __name__ == "__main__":
    main()
