#!/usr/bin/env python3
"""Write a WxH 8-bit RGBA PNG, all pixels (0,0,0,255), optionally one white
pixel, optionally a tEXt chunk. Rows are filter 0; the zlib stream is built
incrementally so memory stays small."""
import struct, sys, zlib

def chunk(f, kind, data):
    f.write(struct.pack(">I", len(data)))
    f.write(kind)
    f.write(data)
    f.write(struct.pack(">I", zlib.crc32(data, zlib.crc32(kind)) & 0xffffffff))

def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--size", type=int, default=16383)
    ap.add_argument("--white", default="", help="x,y of a single white pixel")
    ap.add_argument("--text", default="", help="keyword=value for a tEXt chunk")
    a = ap.parse_args()
    w = h = a.size
    wx = wy = -1
    if a.white:
        wx, wy = map(int, a.white.split(","))
    row = b"\0" + b"\0\0\0\xff" * w
    marked = None
    if wy >= 0:
        r = bytearray(row)
        r[1 + 4 * wx:1 + 4 * wx + 4] = b"\xff\xff\xff\xff"
        marked = bytes(r)
    with open(a.out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        chunk(f, b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
        if a.text:
            k, v = a.text.split("=", 1)
            chunk(f, b"tEXt", k.encode("latin-1") + b"\0" + v.encode("latin-1"))
        c = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
        buf = bytearray()
        LIMIT = 1 << 16
        for y in range(h):
            buf += c.compress(marked if y == wy else row)
            while len(buf) >= LIMIT:
                chunk(f, b"IDAT", bytes(buf[:LIMIT]))
                del buf[:LIMIT]
        buf += c.flush()
        while buf:
            chunk(f, b"IDAT", bytes(buf[:LIMIT]))
            del buf[:LIMIT]
        chunk(f, b"IEND", b"")

if __name__ == "__main__":
    main()
