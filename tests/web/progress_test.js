'use strict';
// Watches the receiving program's settings page while a large file arrives.
//   node progress_test.js SETTINGS_URL SOURCE_FILE RECEIVED_FILE SCREENSHOT MIB
// Passes when the folder's progress line shows the file and its bytes to go with a
// speed and a time left, the bytes to go fall between refreshes, the line goes once
// the file is in place, and the received file equals the source.
const fs = require('fs');
const crypto = require('crypto');
const { launch, watch } = require('./browser');

const [base, source, received, shot, mib] = process.argv.slice(2);
// Read in slices: the file is larger than one buffer may be.
function sha(file) {
  const h = crypto.createHash('sha256');
  const buf = Buffer.alloc(8 << 20);
  const fd = fs.openSync(file, 'r');
  try {
    for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  return h.digest('hex');
}

// "還有 1 個檔案、512.0 MB，每秒 80.0 MB，約 7 秒" -> bytes to go (in MB), or null.
function megabytesToGo(text) {
  const m = /^還有 1 個檔案、([\d.,]+) (KB|MB|GB)/.exec(text || '');
  if (!m) return null;
  const v = Number(m[1].replace(/,/g, ''));
  return m[2] === 'GB' ? v * 1000 : m[2] === 'KB' ? v / 1000 : v;
}

async function main() {
  const b = await launch({ viewport: { width: 1000, height: 900 } });
  try {
    const page = await b.ctx.newPage();
    const problems = watch(page);
    await page.goto(base.endsWith('/') ? base : base + '/');
    await page.waitForSelector('body.ready');
    const line = '#folders li:first-child .prog';
    const seen = [];
    let withRate = null;
    const end = Date.now() + 180000;
    while (Date.now() < end) {
      const visible = await page.isVisible(line).catch(() => false);
      const text = visible ? await page.textContent(line) : '';
      if (text && seen[seen.length - 1] !== text) seen.push(text);
      if (!withRate && /，每秒 .+，約 .+/.test(text)) {
        withRate = text;
        await page.screenshot({ path: shot, fullPage: true });
      }
      if (seen.length && !visible && fs.existsSync(received)) break;
      await page.waitForTimeout(200);
    }
    console.log('lines seen:\n  ' + seen.join('\n  '));
    if (!withRate) throw new Error('no progress line with a speed and a time left appeared');
    const togo = seen.map(megabytesToGo).filter(v => v !== null);
    if (togo.length < 2) throw new Error('fewer than two readings of the bytes to go');
    if (!(togo[togo.length - 1] < togo[0])) throw new Error('the bytes to go did not fall: ' + togo.join(', '));
    if (togo[0] > Number(mib) * 1.05 * 1.048576) throw new Error('more to go than the file holds: ' + togo[0]);
    if (await page.isVisible(line)) throw new Error('the progress line stayed after the file arrived');
    if (sha(received) !== sha(source)) throw new Error('the received file differs from the source');
    if (problems.length) throw new Error('console errors: ' + problems.join('; '));
    console.log('ok: progress line shown and gone; file received intact');
  } finally {
    await b.close();
  }
}

main().catch(e => { console.error('FAIL: ' + e.message); process.exit(1); });
