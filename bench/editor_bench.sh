#!/usr/bin/env bash
# Runs the SQL editor benchmark under Xvfb: the program's editor beside the bare code editor, with large files.
# Usage: bench/editor_bench.sh <build folder> [sizes in MB, default 1,4,16,64] [rounds, default 1]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/xvfb_node.sh" 2600x1000 "$here/editor_bench.mjs" "$(cd "${1:-build}" && pwd)" "${2:-1,4,16,64}" "${3:-1}"
