#!/usr/bin/env bash
# Draws the window in each of its states into docs/images/ (on a real X server, Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTERNIL_WERROR=ON
cmake --build build-test --target render_states -j "$(nproc)"
xvfb-run -a build-test/tests/render_states docs/images
