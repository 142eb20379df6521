'use strict';
// The settings page of a real background program across a restart, in headless Chromium.
//
//   node tests/web/restart_test.js BUILD_DIR
//
// The page is opened the way the front opens it: a one-time address that sets a bootstrap
// cookie and sends the browser on to the page, which trades it for the session. No cookie
// is left in the browser, so another server on 127.0.0.1 the browser then visits gets
// none; the API answers the session header and not a cookie. The program then ends and
// starts again; the open tab shows it gone (every status chip grey) and comes back by
// itself on the same port, and again after a reload. Meanwhile another program holds that
// port for a while: the tab sends it no session and does not take it for the program. A
// new tab at the page's address without a one-time address is not let in. A second tab
// reaches the program through a tunnel, as "ssh -L" makes one (localhost on a port of its
// own): it works, is not fooled by the other program either, and comes back. The program's
// origin is a closed loopback port: nothing leaves loopback. Leaves screenshots of both
// states in BUILD_DIR.
const fs = require('fs');
const http = require('http');
const net = require('net');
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
// A plain HTTP server on a free loopback port that records what reaches it.
async function recorder(port, answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, cookie: req.headers.cookie || '', session: req.headers['x-veltrane-session'] || '' });
    answer(req, res);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
  return {
    seen, port: server.address().port,
    close: () => new Promise(r => { server.closeAllConnections(); server.close(r); }),
  };
}
// A tunnel as "ssh -L PORT:127.0.0.1:TO" makes one: a port of its own on 127.0.0.1 and
// ::1 (where the system has it), whose connections go on byte for byte to 127.0.0.1:TO.
async function tunnel(to) {
  const servers = [], conns = new Set();
  const make = () => net.createServer(c => {
    const up = net.connect(to, '127.0.0.1');
    conns.add(c); conns.add(up);
    const end = () => { c.destroy(); up.destroy(); conns.delete(c); conns.delete(up); };
    for (const s of [c, up]) { s.on('error', end); s.on('close', end); }
    c.pipe(up); up.pipe(c);
  });
  const v4 = make();
  await new Promise((resolve, reject) => { v4.once('error', reject); v4.listen(0, '127.0.0.1', resolve); });
  servers.push(v4);
  const port = v4.address().port, v6 = make();
  await new Promise(resolve => { v6.once('error', () => resolve()); v6.listen(port, '::1', () => { servers.push(v6); resolve(); }); });
  return {
    port,
    close: () => Promise.all(servers.map(s => new Promise(r => { for (const c of conns) c.destroy(); s.close(r); }))),
  };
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
  let tun = null, far = null, farProblems = [];
  try {
    const page = await b.ctx.newPage();
    const problems = watch(page);
    await page.goto(once);
    await page.waitForSelector('body.ready');
    check(page.url() === origin + '/', 'the page is at ' + page.url());
    check(await page.evaluate(() => document.cookie) === '', 'a cookie is readable by scripts');
    check(JSON.stringify(await b.ctx.cookies()) === '[]', 'cookies left after the page loaded: ' + JSON.stringify(await b.ctx.cookies()));
    const session = await page.evaluate(() => sessionStorage.getItem('veltrane.session'));
    check(session && session.length >= 32 && !session.includes(token), 'the tab keeps no session: ' + session);
    const ask = (h) => page.evaluate(async h => (await fetch('/api/state', { headers: h, cache: 'no-store' })).status, h);
    check(await ask({}) === 404, 'the API opened without the session header');
    check(await ask({ 'X-Veltrane-Session': session }) === 200, 'the session header did not open the API');
    // Another user's server on this address, reached by a top-level navigation (a link
    // opened from a mail program counts as same-site): it gets no cookie and no session.
    const other = await recorder(0, (req, res) => res.end('other'));
    try {
      const visit = await b.ctx.newPage();
      await visit.goto('http://127.0.0.1:' + other.port + '/api/session');
      await visit.goto('http://127.0.0.1:' + other.port + '/');
      await visit.close();
      check(other.seen.length >= 2 && other.seen.every(r => r.cookie === '' && r.session === ''), 'another server got: ' + JSON.stringify(other.seen));
    } finally { await other.close(); }
    await until(async () => (await folderChips(page)).length === 1 && !(await folderChips(page))[0].includes('不明'), 'the folder chip');
    // The tab through the tunnel: opened by a one-time address with the tunnel's end in
    // place of the program's address, it reads the state and acts from its own origin.
    tun = await tunnel(Number(new URL(origin).port));
    const via = 'http://localhost:' + tun.port;
    const { url: onceFar } = await post(first + 'api/open', {});
    far = await b.ctx.newPage();
    farProblems = watch(far);
    await far.goto(via + onceFar.slice(origin.length));
    await far.waitForSelector('body.ready');
    check(far.url() === via + '/', 'the tab through the tunnel is at ' + far.url());
    await until(async () => (await folderChips(far)).length === 1 && !(await folderChips(far))[0].includes('不明'), 'the folder chip through the tunnel');
    const acted = await far.evaluate(async () => (await fetch('/api/device', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Veltrane-Session': sessionStorage.getItem('veltrane.session') }, body: JSON.stringify({ name: 'Restart' }) })).status);
    check(acted === 200, 'an action through the tunnel answered ' + acted);
    const spent = await b.ctx.newPage();
    const again = await spent.goto(once);
    check(again.status() === 404, 'the one-time address opened a second time: ' + again.status());
    await spent.close();

    await stop();
    await until(async () => (await page.textContent('#errtext')).includes('沒有在執行'), 'the not-running note');
    await until(async () => (await far.textContent('#errtext')).includes('沒有在執行'), 'the not-running note through the tunnel');
    check(JSON.stringify(await folderChips(page)) === JSON.stringify(['狀態不明']), 'folder chip while gone: ' + await folderChips(page));
    check(await page.$$eval('main .chip', cs => cs.every(c => c.className === 'chip gr' || getComputedStyle(c).color === getComputedStyle(document.querySelector('#folders .chip')).color)), 'a chip kept its colour while gone');
    await page.screenshot({ path: path.join(build, 'settings-page-gone.png'), fullPage: true });

    // Another program on the port, answering as the program would but without its key.
    const squat = await recorder(Number(new URL(origin).port), (req, res) => {
      if (req.url.startsWith('/hello')) { res.end('0'.repeat(64)); return; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ product: 'Veltrane', deviceName: 'Squatter', pageKey: 'k'.repeat(32), state: {} }));
    });
    try {
      await until(() => squat.seen.length >= 3, 'the tab to knock at the port');
      check(squat.seen.every(r => r.cookie === '' && r.session === '' && !r.url.includes(session)), 'the tab sent its session to another program: ' + JSON.stringify(squat.seen));
      check(await page.evaluate(() => document.body.classList.contains('down')), 'the tab took another program for the program');
      await until(() => squat.seen.length >= 6, 'both tabs to knock at the port');
      check(squat.seen.every(r => r.cookie === '' && r.session === '' && !r.url.includes(session)), 'a tab sent its session to another program: ' + JSON.stringify(squat.seen));
      check(await far.evaluate(() => document.body.classList.contains('down')), 'the tab through the tunnel took another program for the program');
      check((await page.inputValue('#name')) === 'Restart', 'the tab shows what another program said');
    } finally {
      await squat.close();
    }

    const second = await start();
    check(second.startsWith(origin + '/s/') && second !== first, 'the next run is at ' + second + ', the first was at ' + first);
    await until(async () => !(await page.evaluate(() => document.body.classList.contains('down'))) && await page.isHidden('#err'), 'the tab to come back');
    await until(async () => (await folderChips(page)).length === 1 && !(await folderChips(page))[0].includes('不明'), 'the folder chip again');
    await until(async () => !(await far.evaluate(() => document.body.classList.contains('down'))) && await far.isHidden('#err'), 'the tab through the tunnel to come back');
    check(problems.concat(farProblems).every(p => /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|status of 404/.test(p)), 'console errors: ' + problems.concat(farProblems).join('; '));
    await page.screenshot({ path: path.join(build, 'settings-page-back.png'), fullPage: true });
    // A reload keeps the tab's session; a new tab at the bare address has none.
    await page.reload();
    await page.waitForSelector('body.ready');
    await until(async () => (await folderChips(page)).length === 1 && !(await folderChips(page))[0].includes('不明'), 'the folder chip after a reload');
    const bare = await b.ctx.newPage();
    await bare.goto(origin + '/');
    await until(async () => (await bare.textContent('#errtext')).includes('已經失效'), 'a new tab to be told to open the page again');
    check(await bare.evaluate(() => sessionStorage.getItem('veltrane.session')) === null, 'a new tab has a session');
    await bare.close();
    check(JSON.stringify(await b.ctx.cookies()) === '[]', 'cookies left at the end: ' + JSON.stringify(await b.ctx.cookies()));
  } finally {
    await b.close();
    if (tun) await tun.close();
  }
}

main().then(() => { console.log('ok  the page survives a restart of the program'); return 0; },
  e => { console.log('FAIL  the page survives a restart of the program  ' + e.message); return 1; })
  .then(async code => { await stop(); fs.rmSync(tmp, { recursive: true, force: true }); process.exit(code); });
