#!/usr/bin/env python3
"""Turns a 24/32-bit X window dump (xwd) read from standard input into a PNG file, cropped to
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
    if bits_per_pixel != 32:
        sys.exit(f"only 32 bits per pixel are read, not {bits_per_pixel}")
    if len(sys.argv) >= 4:
        width, height = min(width, int(sys.argv[2])), min(height, int(sys.argv[3]))
    pixels = header_size + 12 * ncolors
    rows = []
    for y in range(height):
        line = data[pixels + y * bytes_per_line: pixels + y * bytes_per_line + 4 * width]
        if byte_order == 0:  # least significant byte first: blue, green, red, unused
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        else:
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[1::4], line[2::4], line[3::4]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


main()
