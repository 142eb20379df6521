#!/usr/bin/env bash
# The settings page of a real background program in headless Chromium: a local
# origin and one `veltrane --service` with a data directory of its own, the page
# driven by page_test.js, and one screenshot left in the build folder.
#   tests/web/program_page.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/vtpage-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/veltrane-origin" --listen 127.0.0.1:0 --ice stun:127.0.0.1:9 > "$tmp/origin.out" 2>&1 &
pids+=($!)
origin=""
for _ in $(seq 100); do
  origin=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/origin.out" | head -1)
  [ -n "$origin" ] && break
  sleep 0.1
done
[ -n "$origin" ] || { echo "the origin did not start"; cat "$tmp/origin.out"; exit 1; }

data=$tmp/appdata/Veltrane
mkdir -p "$data" "$tmp/home/Documents"
printf '{"origin":"%s","deviceName":"Test Mac"}' "$origin" > "$data/config.json"
LOCALAPPDATA=$tmp/appdata HOME=$tmp/home VELTRANE_LOOPBACK_ONLY=1 DISPLAY= WAYLAND_DISPLAY= \
  "$build/veltrane" --service &
pids+=($!)
url=""
for _ in $(seq 100); do
  url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$data/service.json" 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the background program did not announce itself"; cat "$data/log.txt"; exit 1; }

status=0
FOLDER_PATH=$tmp/home/Documents node "$here/page_test.js" "$url" || status=$?
node -e '
  const { launch } = require(process.argv[1] + "/browser.js");
  (async () => {
    const b = await launch({ viewport: { width: 1000, height: 900 } });
    const page = await b.ctx.newPage();
    await page.goto(process.argv[2]);
    await page.waitForSelector("body.ready");
    await page.screenshot({ path: process.argv[3], fullPage: true });
    await b.close();
  })().catch(e => { console.error(e); process.exit(1); });
' "$here" "$url" "$build/settings-page.png" || status=$?
if grep -q "handler failed" "$data/log.txt"; then
  echo "the settings server failed a request:"; grep "handler failed" "$data/log.txt"; status=1
fi
exit $status
