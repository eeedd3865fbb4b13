#!/bin/sh
# Renders the SVG sources here into ../images and builds logo.ico.
# Needs rsvg-convert (librsvg2-bin) and python3. Output is byte-identical
# on every run (rsvg-convert writes no timestamps).
set -eu
cd "$(dirname "$0")"
out=../images
mkdir -p "$out"

rsvg-convert -w 128 -h 128 logo.svg -o "$out/logo.png"
# "@2x" twins at twice the pixels: drawn at 150 % and 200 % display scale instead of
# enlarging the 1x picture.
rsvg-convert -w 16 -h 16 help.svg -o "$out/help.png"
rsvg-convert -w 32 -h 32 help.svg -o "$out/help@2x.png"
# These three <use> terminal.svg, so they must be rendered from this folder.
for name in connect error success; do
    rsvg-convert -w 203 -h 204 "$name.svg" -o "$out/$name.png"
    rsvg-convert -w 406 -h 408 "$name.svg" -o "$out/$name@2x.png"
done
# The tray icon by state; these <use> logo.svg. Windows' tray asks for 16 pixels at 100 %
# and 32 at 200 %.
for name in tray-connected tray-busy tray-trouble; do
    rsvg-convert -w 16 -h 16 "$name.svg" -o "$out/$name.png"
    rsvg-convert -w 32 -h 32 "$name.svg" -o "$out/$name@2x.png"
done

# The program file's icon in the sizes Windows asks for from 100 % to 200 % (small
# icons 16-32, large ones 32-64), 128 and Explorer's largest view, 256.
sizes=$(mktemp -d)
trap 'rm -rf "$sizes"' EXIT
for size in 16 20 24 32 40 48 64 256; do
    rsvg-convert -w $size -h $size logo.svg -o "$sizes/$size.png"
done
python3 png2ico.py "$out/logo.ico" "$sizes/16.png" "$sizes/20.png" "$sizes/24.png" "$sizes/32.png" \
    "$sizes/40.png" "$sizes/48.png" "$sizes/64.png" "$out/logo.png" "$sizes/256.png"
