'use strict';
// The page over the relay (coturn on loopback, credentials from the origin): once
// with a program that uses relay candidates only, once with a page that finds no
// direct route and falls back when the program tells it to.
//   node relay_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, sha256File, roomCode, run } = require('./harness');

(async () => {
  const h = new Harness('relay');
  let ctx;
  try {
    await h.startTurn();
    await h.startOrigin();
    ctx = await h.browser();
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    await h.close();
    process.exit(1);
  }

  // One room with one program; the page downloads its 12 MiB file and must have
  // reached the program through the relay.
  async function throughRelay(name, { forceRelay, query }) {
    const dir = path.join(h.dir, name);
    fs.mkdirSync(dir);
    const sum = makeFile(path.join(dir, 'data.bin'), 12 << 20);
    const room = roomCode(12);
    await h.startNode(name, room, { shared: dir }, { forceRelay });
    const page = await ctx.newPage();
    await page.goto(h.pageBase + '/veltrane/' + room + query);
    const row = 'li.file[data-path="data.bin"]';
    await page.waitForSelector(row, { timeout: 40000 });
    await page.waitForSelector('#peers li[data-route="relay"]', { timeout: 20000 })
      .catch(async () => { throw new Error('route: ' + await page.$eval('#peers', (p) => p.innerHTML)); });
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(row + ' button')]);
    const out = path.join(h.dir, name + '.saved');
    await dl.saveAs(out);
    if ((await sha256File(out)) !== sum) throw new Error('the saved file differs from the original');
    const csp = await page.evaluate(() => window.__csp);
    if (csp.length) throw new Error('CSP violations: ' + csp.join('; '));
    await page.close();
  }

  await run([
    ['a program that uses the relay only serves the page through it', () => throughRelay('forced', { forceRelay: true, query: '' })],
    ['a page without a direct route falls back to the relay when the program says so',
      () => throughRelay('fallback', { forceRelay: false, query: '?test-nodirect' })],
  ], async (failed) => {
    if (failed) {
      for (const n of ['forced', 'fallback']) console.log(h.log('node-' + Buffer.from(n).toString('hex') + '.log').slice(-2500));
    }
    await h.close();
  });
})();
