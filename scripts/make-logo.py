#!/usr/bin/env python3
"""Draws the updater's 48x48 window logo (a white "Q" on a blue rounded square)
and writes it as an RGBA PNG. Standard library only, so the image can be
regenerated anywhere:

    scripts/make-logo.py src/resources/quillcast_logo.png
"""
import math
import struct
import sys
import zlib

SIZE = 48
SAMPLES = 4  # per axis; 16 samples per pixel smooth the edges


def inside_rounded_square(x, y, margin=1.0, radius=10.0):
    lo, hi = margin, SIZE - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def inside_letter(x, y):
    r = math.hypot(x - 23.0, y - 22.5)
    ring = 8.0 <= r <= 13.0
    tail = distance_to_segment(x, y, 27.5, 27.0, 36.5, 36.5) <= 2.6
    return ring or tail


def background(y):
    # Vertical gradient from a deep blue to a lighter teal.
    t = y / SIZE
    top, bottom = (22, 64, 140), (24, 150, 190)
    return tuple(round(a + (b - a) * t) for a, b in zip(top, bottom))


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied colour and coverage
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not inside_rounded_square(x, y):
                continue
            colour = (255, 255, 255) if inside_letter(x, y) else background(y)
            for i in range(3):
                acc[i] += colour[i]
            acc[3] += 1.0
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
            round(255 * acc[3] / n))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-logo.py OUTPUT.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(rows))


if __name__ == "__main__":
    main()
