'use strict';
// The page and the program's storage bucket (s3rver on loopback): the page uploads a
// visitor's new version into the mailbox when the program reaches it only through
// the relay, and downloads a stored file through the read links it kept once the
// program is offline.
//   node storage_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, run } = require('./harness');

const CLOUD_ONLY = '分享的電腦目前不在線上。下列檔案來自雲端副本，仍然可以下載。';

(async () => {
  const h = new Harness('storage');
  let prog, ctx, docs, reportSum;
  try {
    await h.startTurn();
    await h.startOrigin();
    await h.startS3rver(['test']);
    // Relayed connections only: the program gives the page a mailbox link.
    const env = { VELTRANE_FORCE_RELAY: '1', DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + path.join(h.dir, 'no-bus') };
    prog = await h.startProgram('mei', env);
    await prog.act('api/room', { create: true });
    docs = path.join(prog.root, 'home', 'Documents');
    fs.mkdirSync(docs);
    reportSum = makeFile(path.join(docs, 'report.bin'), 3 * 1048576 + 12345);
    fs.writeFileSync(path.join(docs, 'notes.txt'), 'first draft');
    await prog.act('api/folders/add', { paths: [docs] });
    await prog.act('api/storage/save', { endpoint: h.s3, bucket: 'test', accessKey: 'S3RVER', secretKey: 'S3RVER' });
    await h.waitFor(async () => {
      const c = (await prog.state()).sync.cloud;
      return c && c.stored === 2 && c.pending === 0;
    }, 60000, 'the files to be stored in the bucket');
    ctx = await h.browser();
    // The bucket lets the program's origin read and write: the page is opened there.
    await ctx.grantPermissions(['microphone', 'camera'], { origin: h.origin });
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    if (prog) console.log(prog.log().slice(-3000));
    await h.close();
    process.exit(1);
  }

  const linkOf = async (name) => (await prog.state()).shares.find((s) => s.name === name);
  const noViolations = async (page) => {
    const csp = await page.evaluate(() => window.__csp);
    if (csp.length) throw new Error('CSP violations: ' + csp.join('; '));
  };
  const mailbox = async () => {
    const r = await fetch(h.s3 + '/test?prefix=' + encodeURIComponent('.veltrane/incoming/'));
    return (await r.text()).match(/<Key>[^<]*<\/Key>/g) || [];
  };

  await run([
    ['an "edit" link through the relay: the new version travels through the mailbox', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'notes.txt')] });
      const link = await linkOf('notes.txt');
      await prog.act('api/shares/update', { id: link.id, access: 'edit', days: -1 });
      const page = await ctx.newPage();
      await page.goto(link.link);
      const row = 'li.file[data-path="notes.txt"]';
      await page.waitForSelector(row + ' label.upload', { timeout: 40000 });
      await page.waitForSelector('#peers li[data-route="relay"]', { timeout: 60000 });
      // Every state the row's upload goes through.
      await page.$eval(row, (li) => {
        window.__upload = [];
        new MutationObserver(() => window.__upload.push(li.dataset.upload)).observe(li, { attributes: true, attributeFilter: ['data-upload'] });
      });
      const picked = path.join(h.dir, 'notes.txt');
      const sum = makeFile(picked, 2 * 1048576 + 333);
      await page.setInputFiles(row + ' input[type=file]', picked);
      const target = path.join(docs, 'notes.txt');
      await h.waitFor(async () => fs.statSync(target).size === 2 * 1048576 + 333 && (await sha256File(target)) === sum,
        90000, 'the program to take the new version');
      await page.waitForSelector(row + '[data-upload="taken"]', { timeout: 20000 });
      const states = await page.evaluate(() => window.__upload);
      if (states.join(' ') !== 'offered mailbox mailbox-done taken') throw new Error('upload states: ' + states.join(' '));
      await h.waitFor(async () => (await mailbox()).length === 0, 30000, 'the mailbox object to be removed');
      await noViolations(page);
      await page.close();
    }],
    ['a stored file downloads through its read links once the program is offline', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'report.bin')] });
      const link = await linkOf('report.bin');
      const code = link.link.split('/').pop();
      const page = await ctx.newPage();
      await page.goto(link.link);
      const row = 'li.file[data-path="report.bin"]';
      await page.waitForSelector(row + ' button:not([disabled])', { timeout: 40000 });
      await page.waitForFunction((key) => {
        try { return JSON.parse(localStorage.getItem(key)).some((l) => l.path === 'report.bin'); } catch { return false; }
      }, 'veltrane-cloud-' + code, { timeout: 30000 });
      await h.stopProgram(prog);

      // The open page: the member left, the file stays downloadable.
      await page.waitForSelector(row + '[data-source="cloud"] button:not([disabled])', { timeout: 30000 });
      await page.waitForSelector('#status[data-kind="offline"]', { timeout: 30000 });
      const said = await page.$eval('#status .text', (s) => s.textContent);
      if (said !== CLOUD_ONLY) throw new Error('status: ' + said);
      if (!(await page.$eval(row + ' .sub', (s) => s.textContent)).includes('雲端副本')) throw new Error('no cloud note');

      // A page opened while the program is offline lists it from its kept links.
      const later = await ctx.newPage();
      await later.goto(link.link);
      await later.waitForSelector(row + '[data-source="cloud"] button:not([disabled])', { timeout: 30000 });
      const [dl] = await Promise.all([later.waitForEvent('download', { timeout: 60000 }), later.click(row + ' button')]);
      const out = path.join(h.dir, 'report.saved');
      await dl.saveAs(out);
      if ((await sha256File(out)) !== reportSum) throw new Error('the saved file differs from the original');
      if ((await later.getAttribute(row, 'data-via')) !== 'cloud') throw new Error('not downloaded from the bucket');
      await noViolations(page);
      await noViolations(later);
      await page.close();
      await later.close();
    }],
  ], async (failed) => {
    if (failed) console.log(prog.log().slice(-5000));
    await h.close();
  });
})();
