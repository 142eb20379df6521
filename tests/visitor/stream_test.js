'use strict';
// A 300 MiB file goes to disk as it arrives: the page hands it to its service worker,
// which answers the download with a stream; the tab's JS heap (with the array buffers
// it holds) stays under 100 MB throughout, read through the DevTools protocol.
//   node stream_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, roomCode, run } = require('./harness');

const SIZE = 300 << 20;
const HEAP_LIMIT = 100e6;

(async () => {
  const h = new Harness('stream');
  let page, sum, room;
  try {
    await h.startOrigin();
    const dir = path.join(h.dir, 'big');
    fs.mkdirSync(dir);
    sum = makeFile(path.join(dir, 'video.mkv'), SIZE);
    room = roomCode(12);
    await h.startNode('server', room, { media: dir });
    const ctx = await h.browser();
    page = await ctx.newPage();
    await page.goto(h.pageBase + '/veltrane/' + room);
    await page.waitForSelector('li.file[data-path="video.mkv"]', { timeout: 40000 });
    // The worker must control downloads before the click.
    await page.waitForFunction(() => navigator.serviceWorker.ready.then(() => true), null, { timeout: 10000 });
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    await h.close();
    process.exit(1);
  }

  await run([
    ['300 MiB are streamed to disk with the heap under 100 MB', async () => {
      const cdp = await page.context().newCDPSession(page);
      let peak = 0, samples = 0;
      const sample = async () => {
        const u = await cdp.send('Runtime.getHeapUsage');
        peak = Math.max(peak, u.usedSize + (u.backingStorageSize || 0));
        samples++;
      };
      const timer = setInterval(() => { sample().catch(() => {}); }, 250);
      const row = 'li.file[data-path="video.mkv"]';
      const t0 = Date.now();
      try {
        const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), page.click(row + ' button')]);
        const out = path.join(h.dir, 'saved.mkv');
        await dl.saveAs(out);
        const secs = (Date.now() - t0) / 1000;
        await page.waitForSelector(row + '[data-state="done"]', { timeout: 10000 });
        if ((await page.$eval(row, (r) => r.dataset.sink)) !== 'stream') throw new Error('not the streamed path');
        if (fs.statSync(out).size !== SIZE || (await sha256File(out)) !== sum) throw new Error('the saved file differs from the original');
        console.log('     300 MiB in ' + secs.toFixed(1) + ' s; peak heap ' + (peak / 1e6).toFixed(1) + ' MB over ' + samples + ' samples');
      } finally {
        clearInterval(timer);
      }
      if (samples < 10) throw new Error('too few heap samples: ' + samples);
      if (peak >= HEAP_LIMIT) throw new Error('the heap reached ' + (peak / 1e6).toFixed(1) + ' MB');
    }],
  ], async () => { await h.close(); });
})();
