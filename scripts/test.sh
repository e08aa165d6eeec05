#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once normally, then the C++ tests under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/node-env.sh
scripts/build.sh build
(cd build && ctest --output-on-failure --no-tests=error -j"$(nproc)")

# The benchmarks are built once, above; the sanitised build is for the tests alone.
scripts/build.sh build-asan -DBW_SANITIZE=ON -DBW_WITH_GTK=OFF -DBW_WITH_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --no-tests=error -j"$(nproc)" -L unit)
