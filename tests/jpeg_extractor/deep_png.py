#!/usr/bin/env python3
"""Writes a 16-bit RGB PNG from 8-bit sRGB pixels, for heif-enc -b 10 to make
the deep HEIF pictures the tests need.

    deep_png.py RAW WIDTH HEIGHT CURVE OUT.png [EXIF.tiff]

RAW holds WIDTH x HEIGHT pixels, 3 bytes each (sRGB). CURVE says what the
16-bit samples hold:
  sdr   the same sRGB values at 16 bits
  pq    BT.2100 PQ on BT.2020 primaries, SDR white at 203 cd/m2 (BT.2408)
  hlg   BT.2100 HLG on BT.2020 primaries, SDR white at 203 cd/m2 on a
        1000 cd/m2 display (HLG 75 %)
EXIF.tiff, when given, goes into an eXIf chunk.
"""
import math
import struct
import sys
import zlib

# Linear BT.709 to linear BT.2020 (BT.2087).
BT709_TO_BT2020 = ((0.6274, 0.3293, 0.0433), (0.0691, 0.9195, 0.0114), (0.0164, 0.0880, 0.8956))


def srgb_to_linear(u):
    return u / 12.92 if u <= 0.04045 else ((u + 0.055) / 1.055) ** 2.4


def pq_encode(nits):
    m1, m2 = 2610 / 16384, 2523 / 4096 * 128
    c1, c2, c3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
    y = (max(nits, 0.0) / 10000) ** m1
    return ((c1 + c2 * y) / (1 + c3 * y)) ** m2


def hlg_oetf(e):
    a, b, c = 0.17883277, 0.28466892, 0.55991073
    e = max(e, 0.0)
    return math.sqrt(3 * e) if e <= 1 / 12 else a * math.log(12 * e - b) + c


def deep_pixel(rgb, curve):
    u = [v / 255 for v in rgb]
    if curve == "sdr":
        return u
    lin = [srgb_to_linear(v) for v in u]
    wide = [sum(m * v for m, v in zip(row, lin)) for row in BT709_TO_BT2020]
    if curve == "pq":
        return [pq_encode(203 * v) for v in wide]
    # HLG: display light relative to the 1000 cd/m2 peak, back through the
    # OOTF (gamma 1.2 on luminance) to scene light, then the OETF.
    display = [0.203 * v for v in wide]
    y = 0.2627 * display[0] + 0.6780 * display[1] + 0.0593 * display[2]
    scale = y ** (1 / 1.2 - 1) if y > 0 else 0.0
    return [hlg_oetf(v * scale) for v in display]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    raw_path, width, height, curve, out_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    raw = open(raw_path, "rb").read()
    if len(raw) != width * height * 3 or curve not in ("sdr", "pq", "hlg"):
        sys.exit("deep_png.py: wrong size of RAW or unknown CURVE")
    cache = {}
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            px = tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3])
            if px not in cache:
                cache[px] = struct.pack(">3H", *(round(min(max(v, 0.0), 1.0) * 65535) for v in deep_pixel(px, curve)))
            rows += cache[px]
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 2, 0, 0, 0))
    if len(sys.argv) > 6:
        png += chunk(b"eXIf", open(sys.argv[6], "rb").read())
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    open(out_path, "wb").write(png)


if __name__ == "__main__":
    main()
