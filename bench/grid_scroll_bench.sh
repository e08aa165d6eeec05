#!/usr/bin/env bash
# Runs the results-grid scrolling benchmark under Xvfb, on a screen wide enough for its two windows side by side.
# Usage: bench/grid_scroll_bench.sh <build folder> [rows, default 25000] [rounds, default 3]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/xvfb_node.sh" 2600x1000 "$here/grid_scroll_bench.mjs" "$(cd "${1:-build}" && pwd)" "${2:-25000}" "${3:-3}"
