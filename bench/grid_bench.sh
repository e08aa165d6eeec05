#!/usr/bin/env bash
# Runs the results-grid benchmark under Xvfb with a private data and runtime directory, as the end-to-end tests run.
# Usage: bench/grid_bench.sh <build folder> [rows, default 25000]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime" "$tmp/home"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_CACHE_HOME="$tmp/home/.cache" HOME="$tmp/home"
unset DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" node "$here/grid_bench.mjs" "$(cd "${1:-build}" && pwd)" "${2:-25000}"
