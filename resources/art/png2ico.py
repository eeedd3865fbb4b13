#!/usr/bin/env python3
"""Wrap square RGBA PNGs into one .ico, an image per size, smallest first.

Usage: png2ico.py logo.ico 16.png 32.png ... 256.png
Images up to 128x128 are stored in the 32-bit BMP/DIB form, which older Windows
tools and resource compilers understand; a 256x256 image stays PNG, as Windows
expects it at that size (a DIB would be 256 KiB). Standard library only: no PIL here.
"""
import struct
import sys
import zlib


def read_png_rgba(path):
    """Return (width, height, rows) for an 8-bit RGBA non-interlaced PNG."""
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        sys.exit(f'{path}: not a PNG')
    pos, idat = 8, b''
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b'IHDR':
            w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
            if (depth, ctype, interlace) != (8, 6, 0):
                sys.exit(f'{path}: need 8-bit RGBA, non-interlaced')
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            break
    raw, bpp, stride = zlib.decompress(idat), 4, w * 4
    rows, prev = [], bytearray(stride)
    for y in range(h):
        start = y * (stride + 1)
        ftype, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):  # undo the PNG row filter
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
            elif ftype != 0:
                sys.exit(f'{path}: bad filter {ftype}')
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def dib_bytes(w, h, rows):
    xor, mask = bytearray(), bytearray()
    mask_stride = ((w + 31) // 32) * 4  # AND mask rows are padded to 32 bits
    for row in reversed(rows):  # DIB rows are stored bottom-up
        for i in range(0, len(row), 4):  # RGBA -> BGRA
            xor += bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
        bits = bytearray(mask_stride)
        for x in range(w):
            if row[x * 4 + 3] == 0:  # fully transparent -> mask bit set
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0,
                       len(xor) + len(mask), 0, 0, 0, 0) + bytes(xor + mask)


def ico_bytes(paths):
    images = []
    for path in paths:
        w, h, rows = read_png_rgba(path)
        if w != h or not 1 <= w <= 256:
            sys.exit(f'{path}: expected a square of at most 256 pixels, got {w}x{h}')
        images.append((w, open(path, 'rb').read() if w == 256 else dib_bytes(w, h, rows)))
    images.sort(key=lambda image: image[0])
    if len({size for size, _ in images}) != len(images):
        sys.exit('two images of the same size')
    head = struct.pack('<HHH', 0, 1, len(images))
    offset, entries = 6 + 16 * len(images), b''
    for size, data in images:
        # 256 is written as 0 in the directory's one-byte fields.
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b''.join(data for _, data in images)


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit('usage: png2ico.py OUT.ico IN.png...')
    data = ico_bytes(sys.argv[2:])
    open(sys.argv[1], 'wb').write(data)
