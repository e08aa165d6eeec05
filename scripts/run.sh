#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/node-env.sh
scripts/build.sh build
exec build/brindlewick
