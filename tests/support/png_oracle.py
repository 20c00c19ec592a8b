#!/usr/bin/python3
"""Premultiplied RGBA of a PNG file as Pillow reads it: the oracle of the PNG decoder's tests.

Usage: png_oracle.py IN.png OUT.rgba [IN.png OUT.rgba ...]
(each OUT gets width, height as 4-byte big-endian, then the pixels)
Colour components are 8 bits (16-bit samples keep their high byte); a transparent colour named
by tRNS becomes alpha 0; every pixel is then premultiplied as floor((c * a + 127) / 255).
"""
import struct
import sys

from PIL import Image


def pixels(im):
    t = im.info.get("transparency")
    if im.mode in ("I", "I;16", "I;16B"):  # 16-bit grey: Pillow keeps the whole sample
        for v in im.getdata():
            g = v >> 8
            yield g, g, g, 0 if t is not None and v == t else 255
        return
    yield from im.convert("RGBA").getdata()


def convert(source, target):
    im = Image.open(source)
    im.load()
    out = bytearray(struct.pack(">II", im.width, im.height))
    for r, g, b, a in pixels(im):
        out += bytes(((r * a + 127) // 255, (g * a + 127) // 255, (b * a + 127) // 255, a))
    with open(target, "wb") as f:
        f.write(out)


def main():
    args = sys.argv[1:]
    for i in range(0, len(args) - 1, 2):
        convert(args[i], args[i + 1])


main()
