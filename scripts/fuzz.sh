#!/usr/bin/env bash
# Builds the libFuzzer targets with clang. The read-only SQL check (the default target): prints the size-doubling
# timings (and stops when one shape grows faster than linearly), then fuzzes for the given number of seconds (default
# 60). The HTTP server's sessions (target "http"): fuzzes for the given number of seconds. The HTTP server under many
# connections at once (target "http_concurrent"): runs 16 clients for the given number of seconds.
# Usage: scripts/fuzz.sh [seconds] [build folder] [read_only|http|http_concurrent]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${2:-build-fuzz}"
cxx="${BW_FUZZ_CXX:-clang++-16}"
target="${3:-read_only}"

cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j4
if [ "$target" = http_concurrent ]; then
  "$out/http_concurrent" 16 "$seconds"
  exit 0
fi
if [ "$target" = http ]; then
  mkdir -p "$out/corpus-http"
  "$out/http_fuzz" -seed=1 -runs="${BW_FUZZ_RUNS:-200000}" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$out/http-" \
    "$out/corpus-http" fuzz/http_seeds
  exit 0
fi
"$out/read_only_scaling"
mkdir -p "$out/corpus"
# A fixed seed and a bounded number of runs make a CI run repeatable; the time is only a ceiling.
# -timeout only catches a hang (one input running for half a minute), it measures nothing.
"$out/read_only_fuzz" -seed=1 -runs="${BW_FUZZ_RUNS:-600000}" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$out/" \
  "$out/corpus" fuzz/seeds
