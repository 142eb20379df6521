'use strict';
// The settings page of a real background program across a restart, in headless Chromium.
//
//   node tests/web/restart_test.js BUILD_DIR
//
// The page is opened the way the front opens it: a one-time address that sets the session
// cookie and sends the browser on to the page. The program then ends and starts again;
// the open tab shows it gone (every status chip grey) and comes back by itself on the same
// port. Meanwhile another program holds that port for a while: the tab sends it no cookie
// and does not take it for the program. The program's origin is a closed loopback port: nothing leaves loopback. Leaves
// screenshots of both states in BUILD_DIR.
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { launch, watch } = require('./browser');

const build = path.resolve(process.argv[2] || '.');

function check(cond, msg) { if (!cond) throw new Error(msg); }
async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 100));
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vtrestart-'));
const data = path.join(tmp, 'appdata', 'Veltrane'), folder = path.join(tmp, 'home', 'Documents');
fs.mkdirSync(data, { recursive: true });
fs.mkdirSync(folder, { recursive: true });
fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ origin: 'http://127.0.0.1:9', deviceName: 'Restart' }));
const env = { ...process.env, LOCALAPPDATA: path.join(tmp, 'appdata'), HOME: path.join(tmp, 'home'), VELTRANE_LOOPBACK_ONLY: '1', DISPLAY: '', WAYLAND_DISPLAY: '' };

let program = null;
// Starts the background program and waits for its record; its settings URL (with the token).
async function start() {
  const child = spawn(path.join(build, 'veltrane'), ['--service'], { env, stdio: 'ignore' });
  child.exited = new Promise(r => child.once('exit', r));
  program = child;
  return until(() => {
    try {
      const rec = JSON.parse(fs.readFileSync(path.join(data, 'service.json'), 'utf8'));
      return rec.pid === child.pid && rec.url;
    } catch (e) { return null; }
  }, 'the program to announce itself');
}
async function stop() {
  if (!program || program.exitCode !== null) return;
  program.kill('SIGTERM');
  await program.exited;
}
async function post(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  check(r.ok, url + ' answered ' + r.status);
  return r.json();
}
const folderChips = page => page.$$eval('#folders .chip', cs => cs.map(c => c.textContent));

async function main() {
  const first = await start();
  const origin = first.slice(0, first.indexOf('/s/')), token = first.slice(origin.length + 3, origin.length + 35);
  await post(first + 'api/folders/add', { paths: [folder] });
  const { url: once } = await post(first + 'api/open', {});
  check(once.startsWith(origin + '/open/') && !once.includes(token), 'one-time address ' + once);

  const b = await launch({ viewport: { width: 1000, height: 900 } });
  try {
    const page = await b.ctx.newPage();
    const problems = watch(page);
    await page.goto(once);
    await page.waitForSelector('body.ready');
    check(page.url() === origin + '/', 'the page is at ' + page.url());
    check(await page.evaluate(() => document.cookie) === '', 'the session cookie is readable by scripts');
    await until(async () => (await folderChips(page)).length === 1 && !(await folderChips(page))[0].includes('不明'), 'the folder chip');
    const spent = await b.ctx.newPage();
    const again = await spent.goto(once);
    check(again.status() === 404, 'the one-time address opened a second time: ' + again.status());
    await spent.close();

    await stop();
    await until(async () => (await page.textContent('#errtext')).includes('沒有在執行'), 'the not-running note');
    check(JSON.stringify(await folderChips(page)) === JSON.stringify(['狀態不明']), 'folder chip while gone: ' + await folderChips(page));
    check(await page.$$eval('main .chip', cs => cs.every(c => c.className === 'chip gr' || getComputedStyle(c).color === getComputedStyle(document.querySelector('#folders .chip')).color)), 'a chip kept its colour while gone');
    await page.screenshot({ path: path.join(build, 'settings-page-gone.png'), fullPage: true });

    // Another program on the port, answering as the program would but without its key.
    const seen = [];
    const squat = http.createServer((req, res) => {
      seen.push({ url: req.url, cookie: req.headers.cookie || '' });
      if (req.url.startsWith('/hello')) { res.end('0'.repeat(64)); return; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ product: 'Veltrane', deviceName: 'Squatter', pageKey: 'k'.repeat(32), state: {} }));
    });
    await new Promise((resolve, reject) => { squat.once('error', reject); squat.listen(Number(new URL(origin).port), '127.0.0.1', resolve); });
    try {
      await until(() => seen.length >= 3, 'the tab to knock at the port');
      check(seen.every(r => !r.cookie.includes('veltrane_')), 'the tab sent its cookie to another program: ' + JSON.stringify(seen));
      check(await page.evaluate(() => document.body.classList.contains('down')), 'the tab took another program for the program');
      check((await page.inputValue('#name')) === 'Restart', 'the tab shows what another program said');
    } finally {
      await new Promise(r => { squat.closeAllConnections(); squat.close(r); });
    }

    const second = await start();
    check(second.startsWith(origin + '/s/') && second !== first, 'the next run is at ' + second + ', the first was at ' + first);
    await until(async () => !(await page.evaluate(() => document.body.classList.contains('down'))) && await page.isHidden('#err'), 'the tab to come back');
    await until(async () => (await folderChips(page)).length === 1 && !(await folderChips(page))[0].includes('不明'), 'the folder chip again');
    check(problems.every(p => /Failed to load resource|ERR_CONNECTION_REFUSED|status of 404/.test(p)), 'console errors: ' + problems.join('; '));
    await page.screenshot({ path: path.join(build, 'settings-page-back.png'), fullPage: true });
  } finally {
    await b.close();
  }
}

main().then(() => { console.log('ok  the page survives a restart of the program'); return 0; },
  e => { console.log('FAIL  the page survives a restart of the program  ' + e.message); return 1; })
  .then(async code => { await stop(); fs.rmSync(tmp, { recursive: true, force: true }); process.exit(code); });
