#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs them, one at a time.
#   bash scripts/fuzz.sh [TARGET|all|list|test] [SECONDS]
#     TARGET   run that target for SECONDS (default 60) on its working corpus
#     all      run every target in turn for SECONDS each (default 30)
#     list     print the targets
#     test     build, then run the reliability CTest tests (30 s runs and replays)
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   FUZZ_RUNS       stop a run after this many executions as well
#
# The working corpus of a target lives in the build directory
# (FUZZ_BUILD_DIR/fuzz/work/TARGET), seeded from fuzz/corpus/TARGET; the repository
# is never written. Crashing inputs land in FUZZ_BUILD_DIR/fuzz/artifacts/TARGET/;
# once fixed, keep each in fuzz/regressions/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
# libstdc++ 12's <expected> needs a clang with C++20 concepts (__cpp_concepts
# 202002L): clang 19 of Debian 12, not its default clang 14.
CLANG_VERSION=19

targets() {
  sed -n 's/^ *"\([a-z_0-9]*\)|.*/\1/p' fuzz/targets.cmake
}
if [ "$what" = list ]; then
  targets
  exit 0
fi

bash scripts/need.sh clang++-$CLANG_VERSION clang-$CLANG_VERSION
bash scripts/need.sh /usr/lib/llvm-$CLANG_VERSION/lib/clang/$CLANG_VERSION/lib/linux/libclang_rt.fuzzer-x86_64.a \
  libclang-rt-$CLANG_VERSION-dev

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# -O1 with line tables: fast to build and still symbolised reports; assertions stay on.
flags="-O1 -gline-tables-only"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_C_COMPILER=clang-$CLANG_VERSION -DCMAKE_CXX_COMPILER=clang++-$CLANG_VERSION \
  -DVELTRANE_FUZZ=ON -DVELTRANE_TESTS=OFF -DVELTRANE_BENCH=OFF -DVELTRANE_WERROR=ON >/dev/null

if [ "$what" = test ]; then
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzzers
  ctest --test-dir "$BUILD_DIR" --output-on-failure -L reliability
  exit 0
fi

run() {
  local name=$1 secs=$2
  local out="$BUILD_DIR/fuzz"
  local work="$out/work/$name" artifacts="$out/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  local seed
  for seed in fuzz/corpus/"$name"/*; do
    [ -e "$work/${seed##*/}" ] || cp "$seed" "$work/"
  done
  local opts=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$PWD/$artifacts/")
  [ -z "${FUZZ_RUNS:-}" ] || opts+=(-runs="$FUZZ_RUNS")
  [ ! -f fuzz/dict/"$name".dict ] || opts+=(-dict=fuzz/dict/"$name".dict)
  echo "== $name: ${secs}s"
  "$out/$name" "${opts[@]}" "$work"
}

if [ "$what" = all ]; then
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzzers
  for t in $(targets); do run "$t" "${2:-30}"; done
else
  if ! targets | grep -qx "$what"; then
    echo "unknown fuzz target: $what (bash scripts/fuzz.sh list)" >&2
    exit 2
  fi
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzz_"$what"
  run "$what" "${2:-60}"
fi
