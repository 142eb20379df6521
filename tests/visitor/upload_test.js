'use strict';
// A visitor offers a new version of a file in a folder with access "edit": the page
// hashes the picked file, announces it and serves its pieces; the program fetches
// them under its rules for the folder and replaces its file.
//   node upload_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, roomCode, run } = require('./harness');

(async () => {
  const h = new Harness('upload');
  let page, dir;
  try {
    await h.startOrigin();
    dir = path.join(h.dir, 'shared');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'report.docx'), 'first draft');
    const room = roomCode(22);
    await h.startNode('owner', room, { drafts: dir }, { edit: { drafts: 'report.docx' } });
    const ctx = await h.browser();
    page = await ctx.newPage();
    await page.goto(h.pageBase + '/veltrane/s/' + room);
    await page.waitForSelector('li.file[data-path="report.docx"] label.upload', { timeout: 30000 });
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    await h.close();
    process.exit(1);
  }

  await run([
    ['a new version picked in the page replaces the program\'s file', async () => {
      const picked = path.join(h.dir, 'report.docx');
      const sum = makeFile(picked, 5 * 1048576 + 17);
      await page.setInputFiles('li.file[data-path="report.docx"] input[type=file]', picked);
      await page.waitForSelector('li.file[data-path="report.docx"][data-upload="offered"]', { timeout: 30000 });
      const target = path.join(dir, 'report.docx');
      await h.waitFor(async () => fs.statSync(target).size === 5 * 1048576 + 17 && (await sha256File(target)) === sum, 30000, 'the program to take the new version');
    }],
    ['a version beyond the link\'s uploads of the day is refused, and the page says so', async () => {
      const limited = path.join(h.dir, 'limited');
      fs.mkdirSync(limited);
      fs.writeFileSync(path.join(limited, 'notes.txt'), 'first draft');
      const room = roomCode(22);
      await h.startNode('limited', room, { notes: limited }, { edit: { notes: 'notes.txt' }, uploadVersions: 1 });
      const p = await page.context().newPage();
      await p.goto(h.pageBase + '/veltrane/s/' + room);
      const row = 'li.file[data-path="notes.txt"]';
      await p.waitForSelector(row + ' label.upload', { timeout: 30000 });
      const target = path.join(limited, 'notes.txt');
      const second = path.join(h.dir, 'second.txt');
      fs.writeFileSync(second, 'second version');
      await p.setInputFiles(row + ' input[type=file]', second);
      await h.waitFor(() => fs.readFileSync(target, 'utf8') === 'second version', 30000, 'the program to take the first upload');
      const third = path.join(h.dir, 'third.txt');
      fs.writeFileSync(third, 'third version, over the limit');
      await p.setInputFiles(row + ' input[type=file]', third);
      await p.waitForSelector(row + '[data-upload="refused"][data-refused="upload_limit"]', { timeout: 30000 })
        .catch(async () => { throw new Error('the row: ' + await p.$eval(row, (r) => JSON.stringify(r.dataset) + ' ' + r.querySelector('.note').textContent)); });
      const note = await p.$eval(row + ' .note', (n) => n.textContent);
      if (!/今天能收的上傳已經用完/.test(note)) throw new Error('the row says: ' + note);
      if (fs.readFileSync(target, 'utf8') !== 'second version') throw new Error('the refused version replaced the file');
      await p.close();
    }],
  ], async (failed) => {
    if (failed) for (const n of ['owner', 'limited']) console.log(h.log('node-' + Buffer.from(n).toString('hex') + '.log').slice(-2500));
    await h.close();
  });
})();
