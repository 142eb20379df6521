#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   BUILD_DIR, SANITIZE, BUILD_TYPE  as for build.sh
#   TEST_LABELS  a CTest label expression to run a subset (default: all but the
#                package install test, which needs root and the package mirror,
#                and the long reliability suite; both run only when asked:
#                TEST_LABELS=package, TEST_LABELS=reliability)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-node.sh
bash scripts/build.sh

BUILD_DIR=${BUILD_DIR:-build}
# A test that fails is run once more: the end-to-end and browser tests run real
# programs, coturn and Chromium side by side on a loaded machine, where a rare
# timing fault is not the fault looked for. The first failure stays in the output.
args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 --repeat until-pass:2)
if [ -n "${TEST_LABELS:-}" ]; then
  args+=(-L "$TEST_LABELS")
else
  args+=(-LE '^(package|reliability)$')
fi
if [ "${SANITIZE:-0}" = 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
ctest "${args[@]}"
