#!/usr/bin/env bash
# Rewrites the golden files of the MCP server's documents ("/" and "/openapi.json") from the running server, after a
# change of the tool catalogue; review the diff and commit it. Uses the build folder given (default: build).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build}"
cmake --build "$build" --target test_mcp_server -j3
BW_UPDATE_GOLDEN=1 "$build/tests/test_mcp_server" --gtest_filter='Documents.MatchTheirGoldenFilesByteForByte'
git status --short tests/mcp_server/golden
