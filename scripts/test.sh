#!/usr/bin/env bash
# Builds everything with warnings as errors, the benchmark programs too (built, not run, so
# that they cannot rot unseen), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTERNIL_WERROR=ON -DTERNIL_BENCHMARKS=ON
cmake --build build-test -j "$(nproc)"
cd build-test
ctest --output-on-failure -j "$(nproc)" -LE soak
