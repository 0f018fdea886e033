#!/usr/bin/env python3
"""Packs PNG images into one Windows .ico file (Windows Vista and later read
PNG-compressed icon images). Usage: make_ico.py OUT.ico IMAGE.png...

Each image must be square and at most 256 pixels wide; larger ones are left
out, since an icon directory entry cannot describe them."""
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main(out, images):
    entries = []
    for path in images:
        with open(path, "rb") as f:
            data = f.read()
        width, height = png_size(data)
        if width != height or width > 256:
            continue
        entries.append((width, data))
    if not entries:
        sys.exit("no square image of at most 256 pixels")
    entries.sort()
    offset = 6 + 16 * len(entries)
    header = struct.pack("<HHH", 0, 1, len(entries))
    directory = b""
    for width, data in entries:
        side = 0 if width == 256 else width  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out, "wb") as f:
        f.write(header + directory + b"".join(data for _, data in entries))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
