#!/usr/bin/env bash
# Draws the window in each of its states into docs/images/ (on a real X server, Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTERNIL_WERROR=ON
cmake --build build-test --target render_states -j "$(nproc)"
xvfb-run -a build-test/tests/render_states docs/images
# The window at 150 % display scale, as the display scale check draws it.
cmake --build build-test --target xstartup_app xgrab -j "$(nproc)"
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
xvfb-run -a -s "-screen 0 1600x1200x24 -noreset" bash tests/xdpi.sh build-test/tests/xstartup_app \
    build-test/tests/xgrab "$shots"
cp "$shots/window-144dpi.png" docs/images/window-150.png
