#!/usr/bin/env bash
# Builds the benchmark programs and prints the table of figures (see README).
set -euo pipefail
cd "$(dirname "$0")/.."

# The test packages too: the connected checks' row runs a private D-Bus bus.
scripts/setup-debian.sh test
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTERNIL_BENCHMARKS=ON
cmake --build build-bench -j "$(nproc)"
build-bench/bench/bench_driver
