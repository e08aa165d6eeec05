#!/usr/bin/env bash
# Runs the results-grid benchmark under Xvfb.
# Usage: bench/grid_bench.sh <build folder> [rows, default 25000]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/xvfb_node.sh" 1600x1000 "$here/grid_bench.mjs" "$(cd "${1:-build}" && pwd)" "${2:-25000}"
