'use strict';
// Drives the settings page in Chromium and checks its behaviour.
//
//   node tests/web/page_test.js              against the mock server (both CSP modes)
//   node tests/web/page_test.js BASE_URL     against a running program, e.g. http://127.0.0.1:PORT/s/TOKEN/
//                                            (FOLDER_PATH=/some/dir sets the folder the add test types)
//
// Against a program this creates, leaves and joins a room and adds and removes the typed folder;
// the device name is put back afterwards. Exit code 0 when every check passes, 1 otherwise. The checks that need to
// change the program's state behind the page's back only run against the mock.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startMock } = require('./mock_settings');
const { launch, watch } = require('./browser');

const XSS = '<img src=x onerror=alert(1)>';

function check(cond, msg) { if (!cond) throw new Error(msg); }
async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

// Opens the page and records its POST actions and state reads.
async function open(ctx, base) {
  const page = await ctx.newPage();
  const problems = watch(page);
  const posts = [];
  let reads = 0;
  page.on('request', r => {
    if (!r.url().startsWith(base)) return;
    const action = r.url().slice(base.length);
    if (r.method() === 'POST') {
      let body = null;
      try { body = JSON.parse(r.postData() || 'null'); } catch (e) { body = r.postData(); }
      posts.push({ action, body, type: r.headers()['content-type'] });
    }
  });
  page.on('response', r => { if (r.url() === base + 'api/state' && r.ok()) reads++; });
  page.setDefaultTimeout(10000);
  await page.goto(base);
  try {
    await page.waitForSelector('body.ready');
  } catch (e) {
    const csp = await page.evaluate(() => window.__csp).catch(() => []);
    throw new Error('page never drew a state; ' + problems.concat(csp.map(c => 'csp: ' + c)).join('; '));
  }
  const t = {
    page, problems, posts,
    reads: () => reads,
    state: () => page.evaluate(() => fetch('api/state', { cache: 'no-store' }).then(r => r.json())),
    // POST straight to the API from the page's origin, as another tab of the page would.
    api: (action, body) => page.evaluate(([a, b]) => fetch(a, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) }).then(r => r.status), [action, body]),
    posted: action => posts.filter(p => p.action === action),
    async waitReads(n) { const start = reads; await until(() => reads >= start + n, n + ' state reads'); },
    async clean() {
      const csp = await page.evaluate(() => window.__csp);
      check(csp.length === 0, 'CSP violations: ' + csp.join('; '));
      check(problems.length === 0, 'console errors: ' + problems.join('; '));
    },
  };
  return t;
}

async function leaveIfInRoom(t) {
  const { page } = t;
  if (await page.isHidden('#room-in')) return;
  const before = t.posted('api/leave').length;
  await page.click('#leave');
  check(t.posted('api/leave').length === before, 'one click on leave already left the room');
  check((await page.textContent('#leave')) !== '離開房間', 'leave button did not turn into a warning after the first click');
  await page.click('#leave');
  await page.waitForSelector('#room-none:not([hidden])');
  const sent = t.posted('api/leave');
  check(sent.length === before + 1, 'leave was not sent after the second click');
  check(JSON.stringify(sent[sent.length - 1].body) === '{}', 'leave sent a body other than {}');
}

// ---- the checks; each takes a browser context and the page's base URL ----

async function testLoadsClean(ctx, base) {
  const t = await open(ctx, base);
  await t.waitReads(2);
  check((await t.page.title()).includes('設定'), 'window title lacks the settings word');
  const st = await t.state();
  check((await t.page.textContent('#product')) === st.product, 'product name not shown');
  check((await t.page.inputValue('#name')) === st.deviceName, 'device name field does not show the device name');
  check(await t.page.evaluate(() => document.querySelectorAll('[onclick],[onchange],[oninput],[onsubmit],[onload]').length === 0), 'inline event handler attributes present');
  await t.clean();
  await t.page.close();
}

async function testCreateAndJoin(ctx, base) {
  const t = await open(ctx, base);
  const { page } = t;
  await leaveIfInRoom(t);
  await page.click('#create');
  await page.waitForSelector('#room-in:not([hidden])');
  check(JSON.stringify(t.posted('api/room').pop().body) === '{"create":true}', 'create did not send {create: true}');
  const code = await page.evaluate(() => document.getElementById('code').textContent);
  const st = await t.state();
  check(/^[a-z0-9]{8,32}$/.test(code), 'room code not shown after create: "' + code + '"');
  check(code === st.state.room, 'shown room code ' + code + ' differs from the state\'s ' + st.state.room);
  check(await page.isVisible('#code'), 'room code is not visible');

  // Leave, then join the same code typed with upper case, a dash and blanks.
  await leaveIfInRoom(t);
  const typed = ' ' + code.slice(0, 4).toUpperCase() + '-' + code.slice(4, 8) + ' ' + code.slice(8) + ' ';
  await page.fill('#code-in', typed);
  await page.press('#code-in', 'Enter');
  await page.waitForSelector('#room-in:not([hidden])');
  const sent = t.posted('api/room').pop();
  check(JSON.stringify(sent.body) === JSON.stringify({ room: typed }), 'join sent ' + JSON.stringify(sent.body));
  check(sent.type === 'application/json', 'action content type is ' + sent.type);
  check((await page.evaluate(() => document.getElementById('code').textContent)) === code, 'joined room not shown');

  // A code that is not valid shows the program's message in the error line.
  await leaveIfInRoom(t);
  await page.fill('#code-in', 'nope');
  await page.click('#join');
  await page.waitForSelector('#err:not([hidden])');
  check((await page.textContent('#errtext')).includes('房間代碼不正確'), 'wrong code gave no message');
  check(t.problems.length === 0, 'console errors: ' + t.problems.join('; '));
  await page.fill('#code-in', code);
  await page.click('#join');
  await page.waitForSelector('#room-in:not([hidden])');
  await until(async () => page.isHidden('#err'), 'error line to clear after a successful action');
  await page.close();
}

async function testNameKeepsTyping(ctx, base) {
  const t = await open(ctx, base);
  const { page } = t;
  const original = (await t.state()).deviceName;
  await page.click('#name');
  await page.fill('#name', '');
  await page.type('#name', '打字中的名稱');
  await t.waitReads(2);
  check((await page.inputValue('#name')) === '打字中的名稱', 'device name field lost the typing after two refreshes: ' + await page.inputValue('#name'));
  check(await page.evaluate(() => document.activeElement.id === 'name'), 'device name field lost the focus');
  check(t.posted('api/device').length === 0, 'rename sent while still typing');
  await page.press('#name', 'Enter');
  await until(() => t.posted('api/device').length === 1, 'rename request');
  check(JSON.stringify(t.posted('api/device')[0].body) === JSON.stringify({ name: '打字中的名稱' }), 'rename sent ' + JSON.stringify(t.posted('api/device')[0].body));
  await until(async () => (await t.state()).deviceName === '打字中的名稱', 'renamed device');
  await t.waitReads(1);
  check((await page.inputValue('#name')) === '打字中的名稱', 'field does not show the new name');
  check(await t.api('api/device', { name: original }) === 200, 'could not restore the device name');
  await until(async () => (await page.inputValue('#name')) === original, 'restored name to show');
  await t.clean();
  await page.close();
}

async function testTypedPathFallback(ctx, base, folderPath) {
  const t = await open(ctx, base);
  const { page } = t;
  await page.click('#add-folder');
  await page.waitForSelector('#dlg[open]');
  const first = t.posted('api/folders/add');
  check(first.length === 1 && JSON.stringify(first[0].body) === '{}', 'first add did not go without paths: ' + JSON.stringify(first));
  check(await page.isHidden('#err'), 'the missing chooser was shown as an error');
  await page.fill('#dlg-ta', '\n  ' + folderPath + '  \n\n');
  await page.click('#dlg-b button.pri');
  await until(() => t.posted('api/folders/add').length === 2, 'second add request');
  const second = t.posted('api/folders/add')[1];
  check(JSON.stringify(second.body) === JSON.stringify({ paths: [folderPath] }), 'typed paths sent as ' + JSON.stringify(second.body));
  const st = await until(async () => { const s = await t.state(); return (s.state.folders || []).some(f => f.path === folderPath) && s; }, 'added folder in the state');
  const added = st.state.folders.find(f => f.path === folderPath);
  await until(() => page.evaluate(p => [...document.querySelectorAll('#folders .path')].some(e => e.textContent === p), folderPath), 'added folder in the list');
  await until(() => t.problems.refused.length >= 1, 'the refused request in the console');
  check(t.problems.refused.length === 1, 'expected exactly one refused request, got ' + t.problems.refused.length);

  // Stop syncing it again: the second click sends the id.
  const row = page.locator('#folders li', { has: page.locator('.path', { hasText: folderPath }) });
  await row.locator('button', { hasText: '停止同步' }).click();
  check(t.posted('api/folders/remove').length === 0, 'stop syncing sent after one click');
  await row.locator('button.armed').click();
  await until(() => t.posted('api/folders/remove').length === 1, 'remove request');
  check(JSON.stringify(t.posted('api/folders/remove')[0].body) === JSON.stringify({ id: added.id }), 'remove sent the wrong body');
  await until(async () => !(await t.state()).state.folders || !(await t.state()).state.folders.some(f => f.id === added.id), 'folder removed');
  check(t.problems.length === 0, 'console errors: ' + t.problems.join('; '));
  await page.close();
}

// A folder's pause and the whole program's, from their buttons: the requests, the
// chip "已暫停", the note and the buttons' words, and back.
async function testPauseAndResume(ctx, base, folderPath) {
  const t = await open(ctx, base);
  const { page } = t;
  check(await t.api('api/folders/add', { paths: [folderPath] }) === 200, 'could not add the folder');
  const st = await until(async () => { const s = await t.state(); return (s.state.folders || []).some(f => f.path === folderPath) && s; }, 'added folder in the state');
  const id = st.state.folders.find(f => f.path === folderPath).id;
  const row = page.locator('#folders li', { has: page.locator('.path', { hasText: folderPath }) });
  const chip = () => row.locator('.chip').textContent();
  await until(async () => (await chip()) !== '已暫停' && (await row.locator('button', { hasText: '暫停' }).count()) === 1, 'the row with its pause button');
  check(await page.isHidden('#all-paused'), 'the program shows as paused before any pause');
  const steps = [
    { click: () => row.locator('button', { hasText: '暫停' }).click(), body: { id, paused: true }, chip: true, all: false },
    { click: () => page.click('#pause-all'), body: { paused: true }, chip: true, all: true },
    { click: () => row.locator('button', { hasText: '繼續' }).click(), body: { id, paused: false }, chip: true, all: true },
    { click: () => page.click('#pause-all'), body: { paused: false }, chip: false, all: false },
  ];
  for (const [i, s] of steps.entries()) {
    await s.click();
    await until(() => t.posted('api/pause').length === i + 1, 'pause request ' + i);
    const sent = t.posted('api/pause')[i].body;
    check(JSON.stringify(sent) === JSON.stringify(s.body), 'pause sent ' + JSON.stringify(sent) + ' for ' + JSON.stringify(s.body));
    await until(async () => ((await chip()) === '已暫停') === s.chip && (await page.isVisible('#all-paused')) === s.all &&
      (await page.textContent('#pause-all')) === (s.all ? '全部繼續' : '全部暫停'), 'the page after ' + JSON.stringify(s.body));
  }
  check(await t.api('api/folders/remove', { id }) === 200, 'could not remove the folder');
  check(t.problems.length === 0, 'console errors: ' + t.problems.join('; '));
  await page.close();
}

// mock: the mock server's handle, to give a peer a hostile name (only possible there).
async function testNamesAreText(ctx, base, mock) {
  const t = await open(ctx, base);
  const { page } = t;
  const original = (await t.state()).deviceName;
  check(await t.api('api/device', { name: XSS }) === 200, 'rename to the markup name refused');
  if (mock) {
    mock.body.state.sync.devices = [{ name: XSS, relayed: true }, { name: 'ok', relayed: false }];
    mock.body.state.folders[0].name = XSS;
    mock.body.state.shares[0].name = XSS;
    mock.body.state.error = XSS;
  }
  await until(async () => (await page.inputValue('#name')) === XSS, 'markup name in the field');
  await t.waitReads(1);
  check(await page.evaluate(() => document.querySelectorAll('img').length === 0), 'an element was created from a name');
  if (mock) {
    const texts = await page.evaluate(() => [...document.querySelectorAll('#devs .title, #folders .title, #shares .title, #errtext')].map(e => e.textContent));
    check(texts.filter(x => x === '<img src=x onerror=alert(1)>').length === 4, 'markup names not shown as text: ' + JSON.stringify(texts));
    check(await page.evaluate(() => document.querySelector('#devs .chip.wa').textContent === '透過中繼'), 'relayed device not marked');
  }
  check(await t.api('api/device', { name: original }) === 200, 'could not restore the device name');
  await t.clean();
  await page.close();
}

async function testBareBuild(ctx, base) {
  const t = await open(ctx, base);
  const { page } = t;
  check(await page.isHidden('#c-share'), 'share card shown without shares in the state');
  check(await page.isHidden('#c-store'), 'storage card shown without storage in the state');
  check(await page.isHidden('#upd-check'), 'update button shown without updates');
  check((await page.textContent('#upd')).includes('這個版本不會自動更新'), 'no note that this version does not update');
  check(await page.isHidden('#rep'), 'error reports box shown without the state key');
  check(await page.isVisible('#h-net') && await page.isVisible('#h-dev'), 'other cards missing');
  await t.clean();
  await page.close();
}

async function testDetails(ctx, base, mock) {
  const t = await open(ctx, base);
  const { page } = t;
  // Progress of the syncing folder, from the engine's extra keys.
  const prog = await page.textContent('#folders li:first-child .prog');
  check(prog === '還有 12 個檔案、340 MB，每秒 45 MB，約 8 秒', 'progress line: ' + prog);
  check((await page.textContent('#relay-t')).includes('700.0 MB') && (await page.textContent('#relay-t')).includes('2.0 GB'), 'relay usage line');
  const rows = await page.$$eval('#routes-b tr', trs => trs.map(tr => tr.lastChild.textContent + '|' + tr.lastChild.className));
  check(rows.length === 7, 'route table has ' + rows.length + ' rows');
  check(rows[1] === '受限制|wa' && rows[3] === '被擋住|bad' && rows[6].endsWith('|gr'), 'route words/colours: ' + rows.join(', '));
  // Expiry: the first option names the days left; a link without expiry offers no "never" option.
  const exp = await page.$$eval('#shares > li:nth-child(1) select:nth-of-type(1)', s => s.map(x => [...x.options].map(o => o.value + ':' + o.textContent)));
  check(/^-1:還有 6 天$/.test((await page.$$eval('#shares > li:nth-child(1) label:nth-child(2) option', o => o[0].value + ':' + o[0].textContent))), 'expiry label ' + JSON.stringify(exp));
  const opts2 = await page.$$eval('#shares > li:nth-child(2) label:nth-child(2) option', o => o.map(x => x.value));
  check(JSON.stringify(opts2) === '["-1","1","7","30"]', 'expiry options of a permanent link: ' + opts2);
  // Access change keeps the expiry (days -1); one-file link offers no file removal.
  await page.selectOption('#shares > li:nth-child(2) label:nth-child(1) select', 'read');
  await until(() => t.posted('api/shares/update').length === 1, 'access update');
  check(JSON.stringify(t.posted('api/shares/update')[0].body) === JSON.stringify({ id: mock.body.state.shares[1].id, access: 'read', days: -1 }), 'access update body ' + JSON.stringify(t.posted('api/shares/update')[0].body));
  check(await page.locator('#shares > li:nth-child(2) .files button').count() === 0, 'single-file link offers file removal');
  check(await page.locator('#shares > li:nth-child(1) .files button').count() === 2, 'two-file link lacks file removal');
  // Storage warning lands in the storage notice.
  await page.click('#st-edit');
  await page.fill('#f-access', 'AKIAEXAMPLE7Q2Z');
  await page.fill('#f-secret', 's3cr3t');
  await page.click('#st-save');
  await page.waitForSelector('#st-note:not([hidden])');
  const save = t.posted('api/storage/save')[0].body;
  check(save.bucket === 'mei-backup' && save.prefix === 'veltrane' && save.secretKey === 's3cr3t' && save.share === true, 'storage save body ' + JSON.stringify(save));
  check(await page.isHidden('#st-form'), 'storage form still open after saving');
  // No file chooser: two typed paths make one share link holding both files.
  const before = mock.body.state.shares.length;
  await page.click('#share-new');
  await page.waitForSelector('#dlg[open]');
  await page.fill('#dlg-ta', '/Users/mei/Pictures/照片/a.jpg\n/Users/mei/Pictures/照片/b.jpg');
  await page.click('#dlg-b button.pri');
  await until(() => t.posted('api/shares/create').length === 2, 'second share create');
  check(JSON.stringify(t.posted('api/shares/create')[1].body) === JSON.stringify({ paths: ['/Users/mei/Pictures/照片/a.jpg', '/Users/mei/Pictures/照片/b.jpg'] }), 'share create body');
  await until(() => page.evaluate(n => document.querySelectorAll('#shares > li').length === n, before + 1), 'new link in the list');
  check(mock.body.state.shares[0].files.length === 2, 'new link does not hold both files');
  // Stopping a link needs a second click.
  await page.click('#shares > li:nth-child(1) .acts button:last-child');
  check(t.posted('api/shares/remove').length === 0, 'stop sharing sent after one click');
  await page.click('#shares > li:nth-child(1) .acts button.armed');
  await until(() => t.posted('api/shares/remove').length === 1, 'share remove');
  await until(() => page.evaluate(n => document.querySelectorAll('#shares > li').length === n, before), 'link gone from the list');
  // Program not running.
  await mock.close();
  await until(async () => (await page.textContent('#errtext')).includes('沒有在執行'), 'not-running note', 6000);
  check(t.problems.every(p => /Failed to load resource|ERR_CONNECTION_REFUSED/.test(p)), 'console errors: ' + t.problems.join('; '));
  await page.close();
}

// The network card while the first check runs, an update failure in the page's words,
// and every status chip once the program is gone.
async function testFirstCheckUpdateFailureAndGone(ctx, base, mock) {
  const st = mock.body.state;
  st.network = { kind: 'offline', checked: 0, checking: true };
  const t = await open(ctx, base);
  const { page } = t;
  check((await page.textContent('#net-kind')) === '正在檢查網路…', 'network card during the first check: ' + await page.textContent('#net-kind'));
  st.network = { kind: 'offline', checked: Date.now() };
  await until(async () => (await page.textContent('#net-kind')) === '沒有網路', 'the checked kind');

  const english = 'the version list answered 503';
  st.update = { state: 'failed', checked: Date.now(), latest: '1.4.2', error: english, errorText: '更新伺服器沒有提供版本清單' };
  await until(async () => (await page.textContent('#upd')).includes('上次檢查失敗：更新伺服器沒有提供版本清單'), 'the failure sentence');
  check(!(await page.textContent('#upd')).includes(english), 'the English detail inside the sentence');
  check(await page.isVisible('#upd-detail') && (await page.textContent('#upd-detail')).includes(english), 'the detail is not shown apart');
  delete st.update.errorText;
  await until(async () => (await page.textContent('#upd')).endsWith('上次檢查失敗：更新時發生錯誤'), 'a general sentence without errorText');

  const chips = () => page.$$eval('main .chip', cs => cs.map(c => [c.closest('#folders') ? c.textContent : '', c.className, getComputedStyle(c).color, getComputedStyle(c).backgroundColor]));
  const before = await chips();
  check(before.some(c => c[1].includes('ok')), 'the fixture has a green chip to begin with');
  await mock.close();
  await until(async () => (await page.textContent('#errtext')).includes('沒有在執行'), 'not-running note', 6000);
  const after = await chips();
  const grey = await page.evaluate(() => { const e = document.createElement('span'); e.className = 'chip'; document.body.append(e); const c = getComputedStyle(e); const r = [c.color, c.backgroundColor]; e.remove(); return r; });
  check(after.length === before.length, 'chips went missing');
  for (const [text, cls, color, bg] of after) {
    check(color === grey[0] && bg === grey[1], 'a chip kept its colour: ' + cls + ' ' + color + ' ' + bg);
    if (text) check(text === '狀態不明' && cls === 'chip gr', 'a folder chip still says ' + text);
  }
  await page.close();
}

// What keeps a folder out of step is said in its line: a full disk with the path,
// files left out with their reason and first names, a folder whose drive is gone;
// "已同步" alone only when nothing is wrong.
async function testFolderProblems(ctx, base, mock) {
  const t = await open(ctx, base);
  const { page } = t;
  const line = async i => page.evaluate(i => {
    const li = document.querySelector('#folders li:nth-child(' + i + ')');
    const note = li.querySelector('.note');
    return { chip: li.querySelector('.chip').textContent, note: note.hidden ? '' : note.textContent };
  }, i);
  check((await line(2)).chip === '已同步' && (await line(2)).note === '', 'a folder in step: ' + JSON.stringify(await line(2)));
  const sync = mock.body.state.sync.folders;
  const cases = [
    { set: { diskFull: 'Raw/IMG_0001.CR3', error: 'write part file: No space left on device' }, row: 1,
      chip: '磁碟已滿', note: '磁碟已滿，無法寫入「Raw/IMG_0001.CR3」。清出空間後會自動繼續。' },
    { set: { leftOut: [{ reason: 'name', count: 11, names: ['a:b.txt', 'con.txt', 'dot.'] }, { reason: 'link', count: 1, names: ['latest'] }] }, row: 2,
      chip: '已同步，12 個項目未同步',
      note: '11 個項目未同步（名稱在其他電腦上不能用）：「a:b.txt」、「con.txt」、「dot.」 等\n1 個項目未同步（捷徑（符號連結））：「latest」' },
    { set: { vanished: true }, row: 2, chip: '找不到資料夾的內容', note: '資料夾是空的，或所在的磁碟沒有連接' },
  ];
  for (const c of cases) {
    Object.assign(sync[c.row - 1], c.set);
    await t.waitReads(2);
    const got = await line(c.row);
    check(got.chip === c.chip, 'chip ' + JSON.stringify(got) + ' for ' + JSON.stringify(c.set));
    check(got.note.startsWith(c.note), 'note ' + JSON.stringify(got) + ' for ' + JSON.stringify(c.set));
  }
  check(await page.evaluate(() => document.querySelectorAll('img').length === 0), 'an element was made from a name');
  await t.clean();
  await page.close();
}

// The checks that work against any server that speaks the settings API.
async function driveProgram(base, folderPath) {
  const b = await launch();
  const results = [];
  const step = async (name, fn) => {
    try { await fn(b.ctx); results.push(['ok', name]); } catch (e) { results.push(['FAIL', name, e.message]); }
  };
  try {
    await step('page loads without errors or CSP violations', ctx => testLoadsClean(ctx, base));
    await step('create shows the code; a typed code is sent as typed', ctx => testCreateAndJoin(ctx, base));
    await step('device name keeps the typing while focused', ctx => testNameKeepsTyping(ctx, base));
    await step('no chooser: typed paths dialog', ctx => testTypedPathFallback(ctx, base, folderPath));
    await step('outside names are shown as text', ctx => testNamesAreText(ctx, base, null));
    await step('pause and resume a folder and the program', ctx => testPauseAndResume(ctx, base, folderPath));
  } finally { await b.close(); }
  return results;
}

async function driveMock() {
  const results = [];
  const run = async (name, opts, fn) => {
    const mock = await startMock(opts);
    const b = await launch();
    try { await fn(b.ctx, mock.base, mock); results.push(['ok', name]); } catch (e) { results.push(['FAIL', name, e.message]); }
    finally { await b.close(); await mock.close(); }
  };
  for (const strict of [false, true]) {
    const tag = strict ? ' (nonce CSP)' : ' (plain CSP)';
    await run('page loads without errors or CSP violations' + tag, { strict }, testLoadsClean);
    await run('create shows the code; a typed code is sent as typed' + tag, { strict }, testCreateAndJoin);
  }
  await run('device name keeps the typing while focused', { strict: true }, testNameKeepsTyping);
  await run('no chooser: typed paths dialog', { strict: true }, (c, base) => testTypedPathFallback(c, base, '/Users/mei/Documents/合約'));
  await run('outside names are shown as text', { strict: true }, testNamesAreText);
  await run('pause and resume a folder and the program', { strict: true }, (c, base) => testPauseAndResume(c, base, '/Users/mei/Documents/合約'));
  await run('cards of a build without shares, storage, updates, reports', { strict: true, bare: true }, testBareBuild);
  await run('progress, routes, expiry, storage, not running', { strict: true }, testDetails);
  await run('first network check, update failure, chips when the program is gone', { strict: true }, testFirstCheckUpdateFailureAndGone);
  await run('what keeps a folder out of step', { strict: true }, testFolderProblems);
  return results;
}

module.exports = { driveProgram, driveMock, testLoadsClean, testCreateAndJoin, testNameKeepsTyping, testTypedPathFallback, testNamesAreText, testPauseAndResume };

if (require.main === module) {
  const base = process.argv[2];
  let made = null;
  const go = base
    ? (() => {
        let folder = process.env.FOLDER_PATH;
        if (!folder) { made = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-folder-')); folder = made; }
        return driveProgram(base.endsWith('/') ? base : base + '/', folder);
      })()
    : driveMock();
  go.then(results => {
    for (const r of results) console.log(r.join('  '));
    if (made) fs.rmSync(made, { recursive: true, force: true });
    const failed = results.filter(r => r[0] !== 'ok').length;
    console.log(failed ? failed + ' failed' : 'all ' + results.length + ' passed');
    process.exit(failed ? 1 : 0);
  }).catch(e => { console.error(e); process.exit(1); });
}
