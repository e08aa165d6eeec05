#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once normally, then the C++ tests under ASan and UBSan. It
# ends, also when a test fails, with every row the tests reported as not run here and why.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build folders whose tests ran; each test appends what it did not run to <build folder>/not-run.txt, the file
# that tests/CMakeLists.txt gives it.
ran=()
list_not_run() {
  for dir in "${ran[@]}"; do
    echo
    echo "Not run in $dir:"
    if [[ -s "$dir/not-run.txt" ]]; then sort "$dir/not-run.txt" | sed 's/^/  /'; else echo "  nothing"; fi
  done
}
trap list_not_run EXIT

# ctest in a build folder, with the list of what its tests did not run emptied first.
run_ctest() {
  local dir="$1"
  shift
  : >"$dir/not-run.txt"
  ran+=("$dir")
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@")
}

scripts/install-deps.sh
source scripts/node-env.sh
scripts/build.sh build
run_ctest build

# The benchmarks are built once, above; the sanitised build is for the tests alone.
scripts/build.sh build-asan -DBW_SANITIZE=ON -DBW_WITH_GTK=OFF -DBW_WITH_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan -L unit
