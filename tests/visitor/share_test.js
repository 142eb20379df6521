'use strict';
// Share links of a real background program, opened in headless Chromium: the
// program's settings API creates the links, the origin serves the link page, coturn
// relays when asked.
//   node share_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, run } = require('./harness');

(async () => {
  const h = new Harness('share');
  let prog, ctx, docs, bigSum;
  try {
    await h.startTurn();
    await h.startOrigin();
    prog = await h.startProgram('mei');
    docs = path.join(prog.root, 'home', 'Documents');
    fs.mkdirSync(docs);
    bigSum = makeFile(path.join(docs, 'video.bin'), 64 << 20);
    fs.writeFileSync(path.join(docs, 'notes.txt'), 'first draft');
    fs.writeFileSync(path.join(docs, 'plan.txt'), 'the plan');
    fs.writeFileSync(path.join(docs, 'memo.txt'), 'a memo');
    await prog.act('api/folders/add', { paths: [docs] });
    ctx = await h.browser();
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    if (prog) console.log(prog.log().slice(-3000));
    await h.close();
    process.exit(1);
  }

  const linkOf = async (name) => (await prog.state()).shares.find((s) => s.name === name);
  const pageFor = (link, query = '') => link.link.replace(h.origin, h.pageBase) + query;

  async function download(page, file, what) {
    const row = 'li.file[data-path="' + file + '"]';
    await page.waitForSelector(row + ' button', { timeout: 40000 });
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 90000 }), page.click(row + ' button')]);
    const out = path.join(h.dir, what + '.saved');
    await dl.saveAs(out);
    return out;
  }

  await run([
    ['a link made through the settings API: the page downloads its file, and the state counts the visitor', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'video.bin')] });
      const link = await linkOf('video.bin');
      if (!link || link.access !== 'read' || !link.link.startsWith(h.origin + '/veltrane/s/')) throw new Error('link: ' + JSON.stringify(link));
      const page = await ctx.newPage();
      await page.goto(pageFor(link));
      await page.waitForSelector('li.file[data-path="video.bin"]', { timeout: 40000 });
      if ((await page.$$('li.file')).length !== 1) throw new Error('the page lists files outside the link');
      await h.waitFor(async () => (await linkOf('video.bin')).visitors >= 1, 20000, 'the visitor to be counted');
      const out = await download(page, 'video.bin', 'direct');
      if ((await sha256File(out)) !== bigSum) throw new Error('the saved file differs from the original');
      const csp = await page.evaluate(() => window.__csp);
      if (csp.length) throw new Error('CSP violations: ' + csp.join('; '));
      await page.close();
      await h.waitFor(async () => (await linkOf('video.bin')).visitors === 0, 30000, 'the visitor to leave the count');
    }],
    ['the same link through the relay only', async () => {
      const page = await ctx.newPage();
      await page.goto(pageFor(await linkOf('video.bin'), '?test-relay'));
      await page.waitForSelector('#peers li[data-route="relay"]', { timeout: 60000 });
      const out = await download(page, 'video.bin', 'relay');
      if ((await sha256File(out)) !== bigSum) throw new Error('the saved file differs from the original');
      await page.close();
    }],
    ['what a link\'s visitors relay counts in the links\' part of the relay allowance and in the whole', async () => {
      // A program whose connections all go through the relay: each counts as relayed.
      const other = await h.startProgram('lin', { VELTRANE_FORCE_RELAY: '1' });
      try {
        const dir = path.join(other.root, 'home', 'Shared');
        fs.mkdirSync(dir);
        const sum = makeFile(path.join(dir, 'clip.bin'), 4 << 20);
        await other.act('api/folders/add', { paths: [dir] });
        await other.act('api/shares/create', { paths: [path.join(dir, 'clip.bin')] });
        const link = (await other.state()).shares.find((x) => x.name === 'clip.bin');
        const page = await ctx.newPage();
        await page.goto(pageFor(link));
        await page.waitForSelector('#peers li[data-route="relay"]', { timeout: 60000 })
          .catch(async (e) => {
            throw new Error(e.message + '\nthe page\'s members: ' + await page.$eval('#peers', (p) => p.innerHTML) +
              '\nthe relayed program\'s log:\n' + other.log().split('\n').slice(-40).join('\n'));
          });
        const out = await download(page, 'clip.bin', 'counted');
        if ((await sha256File(out)) !== sum) throw new Error('the saved file differs from the original');
        await page.close();
        // The part's file is written at the first count and then at most every 10 s.
        const part = JSON.parse(fs.readFileSync(path.join(other.data, 'share-relay.json'), 'utf8'));
        if (!(part.used > 0)) throw new Error('share-relay.json: ' + JSON.stringify(part));
        const used = (await other.state()).relayUsed;
        if (!(used >= 4 << 20)) throw new Error('relayUsed ' + used);
      } finally {
        await h.stopProgram(other);
      }
    }],
    ['a file removed from a link while it downloads: the row says so, and the heading names only what is left', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'video.bin'), path.join(docs, 'memo.txt')] });
      const link = await linkOf('video.bin 等 2 個檔案');
      const page = await ctx.newPage();
      // Through the relay, so that the download is still running when the file goes.
      await page.goto(pageFor(link, '?test-relay'));
      const row = 'li.file[data-path="video.bin"]';
      await page.waitForSelector(row + ' button', { timeout: 40000 });
      await page.waitForSelector('#peers li[data-route="relay"]', { timeout: 60000 });
      await page.click(row + ' button');
      await page.waitForSelector(row + '[data-state="running"]', { timeout: 10000 });
      const video = link.files.find((f) => f.path === 'video.bin');
      await prog.act('api/shares/remove-file', { id: link.id, folderId: video.folderId, path: 'video.bin' });
      await page.waitForSelector(row + '[data-state="failed"][data-error="removed"]', { timeout: 40000 });
      const note = await page.$eval(row + ' .note', (n) => n.textContent);
      if (!note.includes('不再分享這個檔案')) throw new Error('the row says: ' + note);
      await page.waitForFunction(() => [...document.querySelectorAll('#folders h2')].map((h) => h.textContent).join('|') === 'memo.txt', null, { timeout: 20000 })
        .catch(async () => { throw new Error('headings: ' + await page.$$eval('#folders h2', (hs) => hs.map((h) => h.textContent).join('|'))); });
      if (!(await page.$('li.file[data-path="memo.txt"]'))) throw new Error('the file left is not listed');
      await page.close();
    }],
    ['an "edit" link takes a new version from the page', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'notes.txt')] });
      const link = await linkOf('notes.txt');
      await prog.act('api/shares/update', { id: link.id, access: 'edit', days: -1 });
      const page = await ctx.newPage();
      await page.goto(pageFor(link));
      const row = 'li.file[data-path="notes.txt"]';
      await page.waitForSelector(row + ' label.upload', { timeout: 40000 });
      const picked = path.join(h.dir, 'notes-v2.txt');
      fs.writeFileSync(picked, 'second draft, from the visitor');
      await page.setInputFiles(row + ' input[type=file]', picked);
      await h.waitFor(() => fs.readFileSync(path.join(docs, 'notes.txt'), 'utf8') === 'second draft, from the visitor', 30000, 'the program to take the new version');
      // The page learns it from the program's index.
      await page.waitForSelector(row + '[data-upload="taken"]', { timeout: 20000 });
      await page.close();
    }],
    ['a "read" link refuses an upload from a crafted page', async () => {
      await prog.act('api/shares/create', { paths: [path.join(docs, 'plan.txt')] });
      const link = await linkOf('plan.txt');
      const page = await ctx.newPage();
      // The crafted page offers uploads whatever the folder's access.
      await page.route('**/veltrane/assets/js/main.js', async (route) => {
        const res = await route.fetch();
        const text = await res.text();
        const body = text.replace("folder.access === 'edit'", 'true');
        if (body === text) throw new Error('the page changed: nothing to craft');
        await route.fulfill({ response: res, body });
      });
      await page.goto(pageFor(link));
      const row = 'li.file[data-path="plan.txt"]';
      await page.waitForSelector(row + ' label.upload', { timeout: 40000 });
      const picked = path.join(h.dir, 'plan-evil.txt');
      fs.writeFileSync(picked, 'replaced by a visitor');
      await page.setInputFiles(row + ' input[type=file]', picked);
      await page.waitForSelector(row + '[data-upload="offered"]', { timeout: 20000 });
      await new Promise((r) => setTimeout(r, 8000));
      if (fs.readFileSync(path.join(docs, 'plan.txt'), 'utf8') !== 'the plan') throw new Error('a read link took an upload');
      if ((await page.getAttribute(row, 'data-upload')) !== 'offered') throw new Error('the page thinks its upload was taken');
      await page.close();
    }],
    ['an expired link keeps its record and the page says so', async () => {
      const link = await linkOf('plan.txt');
      await h.stopProgram(prog);
      const cfgPath = path.join(prog.data, 'config.json');
      const cfg = JSON.parse(fs.readFileSync(cfgPath, 'utf8'));
      cfg.shares.find((s) => s.id === link.id).expires = Date.now() - 1000;
      fs.writeFileSync(cfgPath, JSON.stringify(cfg));
      prog = await h.startProgram('mei');
      const after = await linkOf('plan.txt');
      if (!after || after.expired !== true) throw new Error('state: ' + JSON.stringify(after));
      const page = await ctx.newPage();
      await page.goto(pageFor(after));
      await page.waitForSelector('#status[data-kind="gone"]', { timeout: 40000 }).catch(async () => {
        throw new Error('page: ' + await page.textContent('#status'));
      });
      await page.close();
    }],
  ], async (failed) => {
    if (failed) console.log(prog.log().slice(-4000));
    await h.close();
  });
})();
