#!/usr/bin/python3
"""Whether a picture appears on a screenshot as it is: every fully opaque pixel of it, in place.

Usage: screen-picture.py SCREENSHOT PICTURE
Prints where it was found and exits with 0, or exits with 1. Needs ImageMagick (convert, identify).
"""
import argparse
import subprocess
import sys


def rgba(path):
    out = subprocess.run(['convert', path, '-depth', '8', 'rgba:-'], capture_output=True, check=True).stdout
    size = subprocess.run(['identify', '-format', '%w %h', path], capture_output=True, text=True, check=True).stdout
    w, h = map(int, size.split()[:2])
    return w, h, out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('screenshot')
    parser.add_argument('picture')
    args = parser.parse_args()
    sw, sh, screen = rgba(args.screenshot)
    iw, ih, icon = rgba(args.picture)
    opaque = [(x, y) for y in range(ih) for x in range(iw) if icon[4 * (y * iw + x) + 3] == 255]
    x0, y0 = opaque[len(opaque) // 2]
    probe = icon[4 * (y0 * iw + x0):4 * (y0 * iw + x0) + 3]
    for sy in range(sh):
        row = screen[4 * sy * sw:4 * (sy + 1) * sw]
        for sx in range(sw):
            if row[4 * sx:4 * sx + 3] != probe:
                continue
            ox, oy = sx - x0, sy - y0
            if ox < 0 or oy < 0 or ox + iw > sw or oy + ih > sh:
                continue
            if all(screen[4 * ((oy + y) * sw + ox + x):4 * ((oy + y) * sw + ox + x) + 3]
                   == icon[4 * (y * iw + x):4 * (y * iw + x) + 3] for x, y in opaque):
                print('      %s found at %d,%d' % (args.picture.rsplit('/', 1)[-1], ox, oy))
                return 0
    return 1


if __name__ == '__main__':
    sys.exit(main())
