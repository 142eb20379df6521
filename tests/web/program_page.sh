#!/usr/bin/env bash
# The settings page of a real background program in headless Chromium: a local
# origin and one `veltrane --service` with a data directory of its own, the page
# driven by page_test.js, and one screenshot left in the build folder.
#   tests/web/program_page.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
setup_run vtpage
start_origin
start_program one "Test Mac"

status=0
FOLDER_PATH=$tmp/one/home/Documents node "$here/page_test.js" "$url" || status=$?
# The screenshot shows a synced folder and a share link of it.
mkdir -p "$tmp/one/home/Pictures"
echo "trip" > "$tmp/one/home/Pictures/旅行.jpg"
act "$url" api/folders/add "{\"paths\":[\"$tmp/one/home/Pictures\"]}" > /dev/null
act "$url" api/shares/create "{\"paths\":[\"$tmp/one/home/Pictures/旅行.jpg\"]}" > /dev/null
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
no_handler_failures || status=1
exit $status
