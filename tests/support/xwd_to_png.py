#!/usr/bin/env python3
"""Turns a 24- or 32-bit X window dump (xwd) read from standard input into a PNG file, cropped to
WIDTHxHEIGHT from the top left when given: screenshots of the window tests without ImageMagick.

    xwd -root -silent | xwd_to_png.py OUT.png [WIDTH HEIGHT]
"""
import struct
import sys
import zlib


def main():
    data = sys.stdin.buffer.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit(f"only 24 and 32 bits per pixel are read, not {bits_per_pixel}")
    step = bits_per_pixel // 8
    if len(sys.argv) >= 4:
        width, height = min(width, int(sys.argv[2])), min(height, int(sys.argv[3]))
    pixels = header_size + 12 * ncolors
    rows = []
    for y in range(height):
        line = data[pixels + y * bytes_per_line: pixels + y * bytes_per_line + step * width]
        rgb = bytearray(3 * width)
        if byte_order == 0:  # least significant byte first: blue, green, red (, unused)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::step], line[1::step], line[0::step]
        else:  # (unused,) red, green, blue
            first = step - 3
            rgb[0::3], rgb[1::3], rgb[2::3] = line[first::step], line[first + 1::step], line[first + 2::step]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


main()
