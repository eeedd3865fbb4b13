#!/usr/bin/env bash
# Builds the program and starts it; arguments go to the program (for example -platform offscreen).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build --target TernilInternet -j "$(nproc)"
exec build/TernilInternet "$@"
