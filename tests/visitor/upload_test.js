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
  ], async (failed) => {
    if (failed) console.log(h.log('node-' + Buffer.from('owner').toString('hex') + '.log').slice(-2500));
    await h.close();
  });
})();
