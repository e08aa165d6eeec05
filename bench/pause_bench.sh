#!/usr/bin/env bash
# Runs the pause benchmark under Xvfb: the window's thread and the page's main thread during a pause and its
# autosave, for each program build given.
# Usage: bench/pause_bench.sh <build folder with x_screen and bench_window_ping> <label>=<build folder>…
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tools="$(cd "$1" && pwd)"
shift
programs=()
for p in "$@"; do programs+=("${p%%=*}=$(cd "${p#*=}" && pwd)/brindlewick-e2e"); done
exec "$here/xvfb_node.sh" 1600x1000 "$here/pause_bench.mjs" "$tools/tests/e2e/x_screen" "$tools/bench/bench_window_ping" \
  "${programs[@]}"
