#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given), passing any further CMake options on.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
dir="${1:-build}"
shift || true
cmake -S . -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j"$(nproc)"
