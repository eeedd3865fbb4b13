#!/bin/sh
# Renders the SVG sources here into ../images and builds logo.ico.
# Needs rsvg-convert (librsvg2-bin) and python3. Output is byte-identical
# on every run (rsvg-convert writes no timestamps).
set -eu
cd "$(dirname "$0")"
out=../images
mkdir -p "$out"

rsvg-convert -w 128 -h 128 logo.svg -o "$out/logo.png"
rsvg-convert -w 16 -h 16 help.svg -o "$out/help.png"
# These three <use> terminal.svg, so they must be rendered from this folder.
for name in connect error success; do
    rsvg-convert -w 203 -h 204 "$name.svg" -o "$out/$name.png"
done
python3 png2ico.py "$out/logo.png" "$out/logo.ico"
