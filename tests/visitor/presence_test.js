'use strict';
// What the page says about who is there: an empty room, an expired share link, a
// room whose only other member is another visitor, a share link served by a program
// that then goes away in the middle of a download.
//   node presence_test.js BUILD_DIR
const fs = require('fs');
const path = require('path');
const { Harness, makeFile, roomCode, run } = require('./harness');

const LINK_GONE = '這個分享連結已過期或已被移除，或分享的電腦目前不在線上。';
const NOBODY = '房間裡目前沒有人在線上。請等分享的電腦開機並連上網路後再試一次。';
const NO_ANSWER = '房間裡有成員，但沒有電腦回應。請稍後再試一次。';

(async () => {
  const h = new Harness('presence');
  let ctx;
  try {
    await h.startOrigin();
    ctx = await h.browser();
  } catch (e) {
    console.log('setup failed: ' + e.stack);
    await h.close();
    process.exit(1);
  }

  async function status(page, kind, text, ms) {
    await page.waitForSelector('#status[data-kind="' + kind + '"]', { timeout: ms })
      .catch(async () => { throw new Error('status: ' + await page.$eval('#status', (s) => s.dataset.kind + ' ' + s.textContent)); });
    const got = await page.$eval('#status .text', (s) => s.textContent);
    if (got !== text) throw new Error('said: ' + got);
  }

  const open = async (p) => { const page = await ctx.newPage(); await page.goto(h.pageBase + p); return page; };

  await run([
    ['pages of empty rooms say who is missing', async () => {
      const cases = [
        ['/veltrane/s/' + roomCode(22), 'gone', LINK_GONE],
        ['/veltrane/' + roomCode(12), 'offline', NOBODY],
      ];
      const pages = await Promise.all(cases.map(([p]) => open(p)));
      for (let i = 0; i < cases.length; i++) {
        const page = pages[i];
        await status(page, cases[i][1], cases[i][2], 12000);
        await page.close();
      }
    }],
    ['another visitor is no answer: the room page says nobody answers, the share page that the link is gone', async () => {
      const room = roomCode(22);
      const first = await open('/veltrane/s/' + room);
      await first.waitForSelector('#status[data-kind="connecting"]');
      const second = await open('/veltrane/' + room);
      await status(second, 'offline', NO_ANSWER, 30000);
      await status(first, 'gone', LINK_GONE, 5000);
      await first.close();
      await second.close();
    }],
    ['a share link lists its files, and a program that leaves mid-download fails it with a message', async () => {
      const room = roomCode(22);
      const dir = path.join(h.dir, 'share');
      fs.mkdirSync(dir);
      makeFile(path.join(dir, 'large.iso'), 200 << 20);
      const node = await h.startNode('share', room, { shared: dir });
      const page = await open('/veltrane/s/' + room);
      const row = 'li.file[data-path="large.iso"]';
      await page.waitForSelector(row, { timeout: 30000 });
      if ((await page.$eval('h1', (e) => e.textContent)) !== '分享給你的檔案') throw new Error('not the share page');
      await page.click(row + ' button');
      await page.waitForFunction((r) => {
        const bar = document.querySelector(r + ' progress');
        return bar && bar.value > 0;
      }, row, { timeout: 30000 });
      node.kill('SIGTERM');
      await page.waitForSelector(row + '[data-state="failed"]', { timeout: 60000 })
        .catch(async () => { throw new Error('row: ' + await page.$eval(row, (r) => r.dataset.state + ' ' + r.innerText)); });
      const note = await page.$eval(row + ' .note', (n) => n.textContent);
      if (!note.startsWith('下載失敗：')) throw new Error('said: ' + note);
      if ((await page.$eval(row + ' button', (b) => b.textContent)) !== '重試') throw new Error('no retry');
      await status(page, 'gone', LINK_GONE, 15000);
      await page.close();
    }],
  ], async () => { await h.close(); });
})();
