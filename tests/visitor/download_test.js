'use strict';
// The room page against two real engines (syncnode) in one room on loopback: the file
// list per folder, outside names shown only as text, a 64 MiB download taken from
// both members and saved byte for byte, the page's own CSP, and a screenshot.
//   node download_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, roomCode, run, BUILD } = require('./harness');

// Outside text that would do something as HTML: a device name and a file name.
const HOSTILE_DEVICE = '<img src=x onerror=__pwned=1>';
const ENTITY_NAME = 'R&amp;D 報告.txt';

(async () => {
  const h = new Harness('download');
  let page, room, bigSum, res;
  try {
    await h.startOrigin();
    const docs = path.join(h.dir, 'docs');
    const photos = path.join(h.dir, 'photos');
    fs.mkdirSync(docs);
    fs.mkdirSync(path.join(photos, '2024 旅行'), { recursive: true });
    bigSum = makeFile(path.join(docs, 'big.bin'), 64 << 20);
    fs.writeFileSync(path.join(docs, ENTITY_NAME), 'just a name');
    fs.writeFileSync(path.join(docs, '會議記錄.pdf'), 'x'.repeat(123456));
    makeFile(path.join(photos, '2024 旅行', 'IMG_0001.jpg'), 2345678);
    // The second member holds the same folder with the same content.
    const docs2 = path.join(h.dir, 'docs2');
    fs.mkdirSync(docs2);
    fs.copyFileSync(path.join(docs, 'big.bin'), path.join(docs2, 'big.bin'));
    room = roomCode(12);
    await h.startNode('書房的 Mac', room, { docsfolder1: docs, photos1: photos });
    await h.startNode(HOSTILE_DEVICE, room, { docsfolder1: docs2 });
    const ctx = await h.browser();
    page = await ctx.newPage();
    res = await page.goto(h.pageBase + '/veltrane/' + room);
    await page.waitForSelector('li.file[data-path="big.bin"]', { timeout: 30000 });
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    console.log(h.log('origin.log').slice(-2000));
    await h.close();
    process.exit(1);
  }

  await run([
    ['the page comes with its own strict CSP and no referrer', async () => {
      const csp = res.headers()['content-security-policy'];
      if (!/script-src 'self'/.test(csp) || /unsafe-inline/.test(csp) || !/connect-src 'self'/.test(csp)) throw new Error('CSP: ' + csp);
      if (res.headers()['referrer-policy'] !== 'no-referrer') throw new Error('referrer policy');
    }],
    ['each folder lists its files with sizes, and outside names stay text', async () => {
      await page.waitForFunction(() => document.querySelectorAll('li.file').length >= 4, null, { timeout: 20000 })
        .catch(async (e) => { throw new Error(e.message + ': ' + await page.evaluate(() => document.getElementById('folders').innerText)); });
      const folders = await page.$$eval('section.folder', (s) => s.map((x) => ({
        name: x.querySelector('h2').textContent,
        files: [...x.querySelectorAll('li.file')].map((f) => [f.dataset.path, f.querySelector('.sub').textContent]),
      })));
      const want = [
        { name: 'docsfolder1', files: [['R&amp;D 報告.txt', '11 B'], ['big.bin', '67.1 MB'], ['會議記錄.pdf', '123 KB']] },
        { name: 'photos1', files: [['2024 旅行/IMG_0001.jpg', '2.35 MB']] },
      ];
      // Compared as sets of rows per folder; the size comes first, then how many
      // members hold the file (the two members sync with each other meanwhile).
      const norm = (l) => l.map((f) => ({ name: f.name, files: f.files.map(([p, sub]) => p + ' | ' + sub.split('・')[0]).sort() }));
      const names = await page.$$eval('li.file .name', (l) => l.map((x) => x.textContent));
      if (!names.includes(ENTITY_NAME)) throw new Error('the name was not shown as written: ' + JSON.stringify(names));
      if (JSON.stringify(norm(folders)) !== JSON.stringify(norm(want))) throw new Error('list: ' + JSON.stringify(folders));
      const injected = await page.evaluate(() => ({ imgs: document.querySelectorAll('img').length, pwned: window.__pwned }));
      if (injected.imgs !== 0 || injected.pwned) throw new Error('a file name became HTML: ' + JSON.stringify(injected));
      const peers = await page.$$eval('#peers li', (l) => l.map((x) => x.textContent).sort());
      if (JSON.stringify(peers) !== JSON.stringify([HOSTILE_DEVICE, '書房的 Mac'].sort())) throw new Error('members: ' + JSON.stringify(peers));
      await page.screenshot({ path: path.join(BUILD, 'visitor-page.png'), fullPage: true });
    }],
    ['a 64 MiB file comes from both members and is saved byte for byte', async () => {
      const row = 'li.file[data-path="big.bin"]';
      const t0 = Date.now();
      const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 90000 }), page.click(row + ' button')]);
      const out = path.join(h.dir, 'saved.bin');
      await dl.saveAs(out);
      const secs = (Date.now() - t0) / 1000;
      if (dl.suggestedFilename() !== 'big.bin') throw new Error('saved as ' + dl.suggestedFilename());
      if ((await sha256File(out)) !== bigSum) throw new Error('the saved file differs from the original');
      await page.waitForSelector(row + '[data-state="done"]', { timeout: 10000 });
      const info = await page.$eval(row, (r) => ({ members: r.dataset.members, sink: r.dataset.sink, note: r.querySelector('.note').textContent }));
      if (info.members !== '2') throw new Error('pieces came from ' + info.members + ' member(s)');
      if (info.sink !== 'memory' || info.note !== '已下載') throw new Error(JSON.stringify(info));
      console.log('     64 MiB in ' + secs.toFixed(1) + ' s (' + (67.108864 / secs).toFixed(1) + ' MB/s)');
    }],
    ['the narrow dark page shows the same list', async () => {
      await page.setViewportSize({ width: 390, height: 760 });
      await page.emulateMedia({ colorScheme: 'dark' });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      if (bg === 'rgb(246, 247, 249)') throw new Error('the dark scheme is not applied');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (overflow > 0) throw new Error('the page is ' + overflow + ' px wider than a phone screen');
      await page.screenshot({ path: path.join(BUILD, 'visitor-page-phone-dark.png'), fullPage: true });
    }],
    ['nothing broke the page\'s policy', async () => {
      const csp = await page.evaluate(() => window.__csp);
      if (csp.length) throw new Error('CSP violations: ' + csp.join('; '));
    }],
  ], async (failed) => {
    if (failed) console.log(h.log('node-' + Buffer.from(HOSTILE_DEVICE).toString('hex') + '.log').slice(-3000));
    await h.close();
  });
})();
