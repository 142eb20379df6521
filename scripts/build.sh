#!/usr/bin/env bash
# Configures and builds the project, or only the targets named:
#   bash scripts/build.sh [TARGET...]
# A developer's and CI's build: compiler warnings are errors (VELTRANE_WERROR).
#   BUILD_DIR   build directory (default: build)
#   SANITIZE=1  AddressSanitizer and UndefinedBehaviorSanitizer build
#   SANITIZE=thread  ThreadSanitizer build
#   BUILD_TYPE  CMake build type (default: RelWithDebInfo)
#   JOBS        compile jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# ccache keys on paths relative to the checkout, so clones in other folders share it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
opts=(-G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DVELTRANE_WERROR=ON)
# Sanitizer builds run the unit and integration tests only: no benchmarks, and no
# reliability suite. The ASan build is -O1 with line tables: half the compile time of
# -O2 -g, and the optimiser hides fewer of the faults it is there to find.
if [ "${SANITIZE:-0}" = 1 ]; then
  flags="-O1 -g1 -DNDEBUG"
  opts+=(-DVELTRANE_SANITIZE=ON -DVELTRANE_BENCH=OFF -DVELTRANE_RELIABILITY=OFF
         -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags")
elif [ "${SANITIZE:-0}" = thread ]; then
  opts+=(-DVELTRANE_TSAN=ON -DVELTRANE_BENCH=OFF -DVELTRANE_RELIABILITY=OFF)
fi
cmake -S . -B "$BUILD_DIR" "${opts[@]}" >/dev/null
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" "${targets[@]}"
