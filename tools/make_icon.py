#!/usr/bin/env python3
"""Turns a 32 x 32 text icon (one character a pixel) into a 16-colour .ico file."""
import struct
import sys

# Character -> (palette index, RGB), the classic 16-colour palette.
PALETTE = {
    "k": (0, 0x000000), "r": (1, 0x800000), "g": (2, 0x008000), "o": (3, 0x808000),
    "n": (4, 0x000080), "p": (5, 0x800080), "t": (6, 0x008080), "s": (7, 0xC0C0C0),
    "e": (8, 0x808080), "R": (9, 0xFF0000), "G": (10, 0x00FF00), "y": (11, 0xFFFF00),
    "b": (12, 0x0000FF), "m": (13, 0xFF00FF), "c": (14, 0x00FFFF), "w": (15, 0xFFFFFF),
}
TRANSPARENT = "."
SIZE = 32


def read_pixels(path):
    rows = [line.rstrip("\n") for line in open(path, encoding="ascii") if not line.startswith("#")]
    rows = [row for row in rows if row]
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        sys.exit(f"{path}: the icon must be {SIZE} rows of {SIZE} characters")
    for row in rows:
        for char in row:
            if char != TRANSPARENT and char not in PALETTE:
                sys.exit(f"{path}: unknown pixel character {char!r}")
    return rows


def ico_bytes(rows):
    colours = bytearray(16 * 4)
    for index, rgb in PALETTE.values():
        colours[index * 4:index * 4 + 4] = bytes([rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16, 0])
    xor_bits = bytearray()
    and_bits = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom row first
        indices = [PALETTE[c][0] if c != TRANSPARENT else 0 for c in row]
        xor_bits += bytes((indices[i] << 4) | indices[i + 1] for i in range(0, SIZE, 2))
        mask = 0
        for char in row:
            mask = (mask << 1) | (1 if char == TRANSPARENT else 0)
        and_bits += mask.to_bytes(SIZE // 8, "big")
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, len(xor_bits) + len(and_bits), 0, 0, 16, 0)
    image = info + colours + xor_bits + and_bits
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_icon.py ICON.txt OUTPUT.ico")
    with open(sys.argv[2], "wb") as output:
        output.write(ico_bytes(read_pixels(sys.argv[1])))


if __name__ == "__main__":
    main()
