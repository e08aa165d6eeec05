#!/usr/bin/env bash
# Runs the end-to-end test under Xvfb with a private data and runtime directory.
# Usage: run.sh <brindlewick-e2e> <folder for the screenshots> [test files…] (default: the shell and page tests)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/runtime" "$tmp/home"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_CACHE_HOME="$tmp/home/.cache" HOME="$tmp/home"
export BW_E2E_EXE="$1" BW_E2E_OUT="$2"
mkdir -p "$BW_E2E_OUT"
# No session bus here; keep GIO and WebKit from trying to start one.
unset DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1
tests=("${@:3}")
[ ${#tests[@]} -gt 0 ] || tests=("$here/shell.test.mjs" "$here/page.test.mjs")
# The usual report, and the reporter that adds skipped tests to the run's list of what was not run.
reporters=(--test-reporter=spec --test-reporter-destination=stdout
  --test-reporter="$here/../support/not_run_node.mjs" --test-reporter-destination=stdout)
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --test --test-concurrency=1 --test-timeout=180000 "${reporters[@]}" \
  "${tests[@]}"
