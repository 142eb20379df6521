#!/usr/bin/env bash
# The progress line against two real background programs: "alpha" adds a folder
# holding one large file, "beta" (in the same room) receives it while its settings
# page is open in headless Chromium; progress_test.js checks the line while the
# file moves and leaves a screenshot of it in the build folder.
#   tests/web/progress_page.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
setup_run vtprog
start_origin
start_program alpha "Alpha" && a=$url
start_program beta "Beta" && b=$url

code=$(act "$a" api/room '{"create":true}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"]["room"])')
act "$b" api/room "{\"room\":\"$code\"}" > /dev/null
act "$b" api/accept-root "{\"paths\":[\"$tmp/beta/home/Received\"]}" > /dev/null

big=$tmp/alpha/home/Video
mkdir -p "$big"
# Large enough that the page, which reads the state every 2 s, sees the bytes to
# go at least twice on a fast machine too (about 300 MB/s between two programs).
mib=2560
head -c $((mib << 20)) /dev/urandom > "$big/talk.bin"
act "$a" api/folders/add "{\"paths\":[\"$big\"]}" > /dev/null

status=0
node "$here/progress_test.js" "$b" "$big/talk.bin" "$tmp/beta/home/Received/Video/talk.bin" \
  "$build/settings-progress.png" "$mib" || status=$?
no_handler_failures || status=1
exit $status
