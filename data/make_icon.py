#!/usr/bin/python3
"""Draws the Tavrin icon: a sealed envelope, 32 x 32 pixels in the 16 colours
of the classic VGA palette plus a transparent background, and writes it as an
indexed PNG (data/tavrin.png). Only the standard library is needed, so the
picture can be redrawn anywhere: /usr/bin/python3 data/make_icon.py OUT.png
"""
import struct
import sys
import zlib

# The classic 16-colour VGA palette, index order of the Windows icon palette.
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, NAVY, SILVER, GREY, RED, YELLOW, BLUE, WHITE = (
    0, 1, 4, 7, 8, 9, 11, 12, 15)
CLEAR = 16  # one more palette entry, fully transparent
SIZE = 32


def line(img, x0, y0, x1, y1, colour):
    """Bresenham line, both ends included."""
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err = dx + dy
    while True:
        img[y0][x0] = colour
        if x0 == x1 and y0 == y1:
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def draw():
    img = [[CLEAR] * SIZE for _ in range(SIZE)]
    top, bottom, left, right = 9, 27, 1, 30
    # Speed lines above the envelope: the message is on its way.
    for y, x0, x1 in ((2, 6, 25), (4, 10, 29), (6, 3, 21)):
        line(img, x0, y, x1, y, NAVY if y != 4 else BLUE)
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            edge = y in (top, bottom) or x in (left, right)
            img[y][x] = BLACK if edge else WHITE
    # The lower folds, then the flap over them.
    line(img, left + 1, bottom - 1, 12, 18, SILVER)
    line(img, right - 1, bottom - 1, 19, 18, SILVER)
    line(img, left + 1, top + 1, 15, 21, GREY)
    line(img, right - 1, top + 1, 16, 21, GREY)
    # A red wax seal where the flap closes.
    seal = [".XXXX.", "XRRRRX", "XRYRRX", "XRRRRX", "XRRRRX", ".XXXX."]
    for dy, row in enumerate(seal):
        for dx, c in enumerate(row):
            if c != ".":
                img[18 + dy][13 + dx] = {"X": MAROON, "R": RED, "Y": YELLOW}[c]
    return img


def chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body +
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def png(img):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)
    palette = b"".join(bytes(c) for c in VGA) + bytes((192, 192, 192))
    alpha = bytes([255] * len(VGA) + [0])
    raw = b"".join(b"\0" + bytes(row) for row in img)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"PLTE", palette) + chunk(b"tRNS", alpha) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "tavrin.png"
    with open(out, "wb") as f:
        f.write(png(draw()))
