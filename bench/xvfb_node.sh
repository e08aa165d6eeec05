#!/usr/bin/env bash
# Runs a node script under Xvfb with a private data, runtime and home directory, as the end-to-end tests run.
# Usage: bench/xvfb_node.sh <screen, e.g. 1600x1000> <script.mjs> [arguments…]
set -euo pipefail
screen="$1"
shift
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime" "$tmp/home"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_CACHE_HOME="$tmp/home/.cache" HOME="$tmp/home"
unset DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
# Not exec'd, so that the folder above is removed when it ends.
xvfb-run -a -s "-screen 0 ${screen}x24" node "$@"
