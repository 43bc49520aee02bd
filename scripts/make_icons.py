#!/usr/bin/env python3
"""Draws the Sorvanel mark and writes the logo and the icon files.

The mark is a small De Stijl composition in the house palette: a blue field, a red and a
yellow block, split by near-black rules, on warm paper. Run it from anywhere; it rewrites
resources/splash/logo.png and resources/icons/*. Only the standard library is used.
"""
import pathlib
import struct
import zlib

PAPER = (0xF3, 0xEF, 0xE6)
INK = (0x1A, 0x1A, 0x1A)
BLUE = (0x00, 0x48, 0xC0)
RED = (0xD8, 0x18, 0x18)
YELLOW = (0xE8, 0xC0, 0x18)

# Planes on a 512 grid, painted in order: (left, top, right, bottom, colour).
PLANES = [
    (0, 0, 512, 512, INK),          # frame
    (32, 32, 480, 480, PAPER),
    (32, 32, 304, 304, BLUE),       # the leading field
    (336, 336, 480, 480, RED),      # one emphatic block
    (32, 336, 304, 400, YELLOW),    # a structural bar
    (304, 32, 336, 480, INK),       # vertical rule
    (32, 304, 480, 336, INK),       # horizontal rule
]


def pixels(size):
    """Rows of RGBA bytes for the mark drawn at size by size pixels."""
    scale = size / 512
    grid = [[PAPER] * size for _ in range(size)]
    for left, top, right, bottom, colour in PLANES:
        x0, y0 = round(left * scale), round(top * scale)
        x1, y1 = max(round(right * scale), x0 + 1), max(round(bottom * scale), y0 + 1)
        for y in range(y0, min(y1, size)):
            grid[y][x0:x1] = [colour] * (min(x1, size) - x0)
    return [bytes(c for rgb in row for c in (*rgb, 0xFF)) for row in grid]


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in pixels(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(images):
    """Apple icon file with PNG members: (type, png bytes) pairs."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    """Windows icon file with PNG members: (size, png bytes) pairs."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def main():
    root = pathlib.Path(__file__).resolve().parent.parent / "resources"
    icons = root / "icons"
    icons.mkdir(parents=True, exist_ok=True)
    sizes = {size: png(size) for size in (16, 32, 128, 256, 512)}
    (root / "splash").mkdir(parents=True, exist_ok=True)
    (root / "splash" / "logo.png").write_bytes(sizes[512])
    (icons / "32x32.png").write_bytes(sizes[32])
    (icons / "128x128.png").write_bytes(sizes[128])
    (icons / "128x128@2x.png").write_bytes(sizes[256])
    (icons / "icon.icns").write_bytes(icns([(b"ic07", sizes[128]), (b"ic08", sizes[256]),
                                            (b"ic09", sizes[512])]))
    (icons / "icon.ico").write_bytes(ico([(16, sizes[16]), (32, sizes[32]), (256, sizes[256])]))


if __name__ == "__main__":
    main()
