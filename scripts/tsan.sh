#!/usr/bin/env bash
# Builds the tests of the threaded layers (base, pcp, rtc, room, engine) with
# ThreadSanitizer and runs them; any report fails the run.
#   BUILD_DIR  build directory (default: build-tsan)
#   TSAN_OPTIONS  as the sanitizer reads it (default: stop at the first report; the
#                 calls from inside GLib and usrsctp, scripts/tsan.supp, are not reported)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-tsan}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
tests=(tests/base/base_test tests/pcp/pcp_test tests/rtc/rtc_test tests/rtc/rtc_connection_test
       tests/room/room_unit_test tests/room/room_test tests/room/routes_test
       tests/engine/engine_test tests/engine/engine_race_test)
targets=(veltrane-origin)
for t in "${tests[@]}"; do targets+=("${t##*/}"); done

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_TSAN=ON \
  -DVELTRANE_BENCH=OFF -DVELTRANE_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
export VELTRANE_BUILD_DIR=$PWD/$BUILD_DIR
failed=()
for t in "${tests[@]}"; do
  echo "== ${t##*/}"
  "$BUILD_DIR/$t" --gtest_brief=1 || failed+=("${t##*/}")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan: failed: ${failed[*]}" >&2
  exit 1
fi
echo "tsan: all passed"
