#!/usr/bin/env bash
# scripts/check-threads.sh: a broken lock rule fails the check with its file:line,
# code that keeps the rules passes, and the files checked by default are those
# that see an annotated lock (the engine's, the transfers' and the room's among them).
#   tests/scripts/check_threads_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$2
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d /tmp/vtthreads-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cd "$src"
fixture=tests/base/thread_rules.cpp

status=0
CHECK_THREADS_FLAGS=-DUNGUARDED_WRITE BUILD_DIR=$build bash scripts/check-threads.sh "$fixture" \
  > "$tmp/broken" 2>&1 || status=$?
line=$(grep -n 'n_++;' "$fixture" | head -1 | cut -d: -f1)
check "a write without the lock fails the check" test "$status" = 1
check "the finding names $fixture:$line" \
  grep -q "^$fixture:$line: writing variable 'n_' requires holding mutex 'mu_'" "$tmp/broken"

status=0
BUILD_DIR=$build bash scripts/check-threads.sh "$fixture" > "$tmp/kept" 2>&1 || status=$?
check "code that keeps the rules passes" test "$status" = 0
check "and reports no finding" grep -q "1 files, 0 findings" "$tmp/kept"

BUILD_DIR=$build bash scripts/check-threads.sh --list > "$tmp/list"
for f in src/engine/engine.cpp src/engine/transfers.cpp src/engine/cloud_transfers.cpp \
         src/room/room.cpp src/room/rtc_peer.cpp; do
  check "$f is checked by default" grep -qx "$f" "$tmp/list"
done
check "files that see no annotated lock are not" bash -c "! grep -qx src/base/json.cpp '$tmp/list'"

finish
