#!/usr/bin/env python3
"""Draws the program's icons: a cream crescent moon holding an eighth note on a
night-blue rounded square. Plain Python (zlib only), so anyone can redraw them:

    python3 app/icons/draw_icons.py app/icons

Each pixel is the mean of 4 x 4 samples, so the edges are smooth at every size.
"""
import math
import struct
import sys
import zlib

NIGHT = (34, 42, 74)
CREAM = (236, 230, 214)
GOLD = (232, 178, 74)


def inside_rounded_square(x, y, radius=0.2):
    # Unit square with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def moon(x, y):
    outer = (x - 0.47) ** 2 + (y - 0.5) ** 2 <= 0.34 ** 2
    bite = (x - 0.6) ** 2 + (y - 0.42) ** 2 <= 0.29 ** 2
    return outer and not bite


def note(x, y):
    # An eighth note resting in the crescent's hollow.
    head = ((x - 0.6) / 0.085) ** 2 + ((y - 0.68) / 0.065) ** 2 <= 1
    stem = 0.662 <= x <= 0.69 and 0.3 <= y <= 0.68
    flag = 0.69 <= x <= 0.69 + 0.12 * (1 - (y - 0.3) / 0.16) and 0.3 <= y <= 0.46 and \
        (x - 0.69) <= 0.11 * math.sin(math.pi * (y - 0.3) / 0.16 + 0.2) + 0.02
    return head or stem or flag


def colour(x, y):
    if not inside_rounded_square(x, y):
        return None
    if note(x, y):
        return GOLD
    if moon(x, y):
        return CREAM
    return NIGHT


def draw(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colour((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = samples * samples
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256), ("icon.png", 512)):
        with open(f"{folder}/{name}", "wb") as f:
            f.write(png(size, draw(size)))


if __name__ == "__main__":
    main()
