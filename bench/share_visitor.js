'use strict';
// The browser side of bench/share.py: headless Chromium (loopback only, the flags of
// the visitor tests) opens a room's page, downloads one file from the members in it
// and prints one JSON line per run: seconds from the click to the page's "done",
// and with --profile the page's CPU profile summary (self time per function,
// through the DevTools protocol).
//   node share_visitor.js ORIGIN ROOM PATH SIZE SHA256 RUNS [--profile FILE]
// With "pair" the browser's own ceiling: SIZE bytes in 64 KiB messages from one
// page's data channel to another's in the same browser, over loopback.
//   node share_visitor.js pair SIZE
const fs = require('fs');
const http = require('http');
const path = require('path');
const { Harness, sha256File } = require(path.join(__dirname, '..', 'tests', 'visitor', 'harness'));

const [origin, room, file, sizeText, sum, runsText] = process.argv.slice(2);
const profileAt = process.argv.indexOf('--profile');
const profileOut = profileAt > 0 ? process.argv[profileAt + 1] : '';

// Self time per function of a CPU profile, the largest first.
function topFunctions(profile, n) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((x) => [x.id, x]));
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + path.basename(f.url || '') + ':' + (f.lineNumber + 1);
    self.set(key, (self.get(key) || 0) + (dt[i] || 0));
  }
  return [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, us]) => [k, Math.round(us / 1000)]);
}

// Two pages of a local secure origin connect their data channels; the first sends,
// keeping at most 4 MiB buffered as the page does. Seconds from the first message
// received to the last.
async function pair(size) {
  const server = http.createServer((q, r) => { r.setHeader('content-type', 'text/html'); r.end('<!doctype html><title>pair</title>'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const h = new Harness('share-pair');
  h.pageBase = 'http://localhost:' + server.address().port;
  try {
    const ctx = await h.browser();
    const [a, b] = [await ctx.newPage(), await ctx.newPage()];
    for (const p of [a, b]) {
      await p.goto(h.pageBase + '/');
      await p.evaluate(async () => {
        await navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => {});  // loopback candidates
        window.pc = new RTCPeerConnection();
        window.ch = pc.createDataChannel('bulk', { negotiated: true, id: 1 });
        ch.binaryType = 'arraybuffer';
        window.cands = [];
        pc.onicecandidate = (e) => { if (e.candidate) cands.push(e.candidate.toJSON()); };
      });
    }
    const offer = await a.evaluate(async () => { await pc.setLocalDescription(); return pc.localDescription.toJSON(); });
    const answer = await b.evaluate(async (o) => { await pc.setRemoteDescription(o); await pc.setLocalDescription(); return pc.localDescription.toJSON(); }, offer);
    await a.evaluate((d) => pc.setRemoteDescription(d), answer);
    await new Promise((r) => setTimeout(r, 1000));
    const [ca, cb] = [await a.evaluate(() => cands), await b.evaluate(() => cands)];
    await b.evaluate(async (c) => { for (const x of c) await pc.addIceCandidate(x); }, ca);
    await a.evaluate(async (c) => { for (const x of c) await pc.addIceCandidate(x); }, cb);
    await a.waitForFunction(() => ch.readyState === 'open', null, { timeout: 20000 });
    const received = b.evaluate((total) => new Promise((resolve) => {
      let got = 0, t0 = 0;
      ch.onmessage = (e) => {
        if (!t0) t0 = performance.now();
        got += e.data.byteLength;
        if (got >= total) resolve((performance.now() - t0) / 1000);
      };
    }), size);
    await a.evaluate(async (total) => {
      const msg = new Uint8Array(65536);
      ch.bufferedAmountLowThreshold = 1 << 20;
      for (let sent = 0; sent < total;) {
        if (ch.bufferedAmount > 4 << 20) { await new Promise((r) => { ch.onbufferedamountlow = r; }); continue; }
        ch.send(msg);
        sent += msg.length;
      }
    }, size);
    console.log(JSON.stringify({ secs: await received }));
  } finally {
    await h.close();
    server.close();
  }
}

(async () => {
  if (process.argv[2] === 'pair') {
    try { await pair(Number(process.argv[3])); } catch (e) { console.log(JSON.stringify({ error: String(e && e.stack || e) })); process.exit(1); }
    process.exit(0);
  }
  const h = new Harness('share-bench');
  h.origin = origin;
  h.pageBase = origin.replace('127.0.0.1', 'localhost');
  let code = 0;
  try {
    const ctx = await h.browser();
    const page = await ctx.newPage();
    await page.goto(h.pageBase + '/veltrane/' + room);
    const row = 'li.file[data-path="' + file + '"]';
    await page.waitForSelector(row + ':not(.offline)', { timeout: 60000 });
    const runs = Number(runsText) || 1;
    for (let k = 0; k < runs; k++) {
      const cdp = await ctx.newCDPSession(page);
      if (profileOut) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      const t0 = Date.now();
      const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click(row + ' button')])
        .catch(async (e) => {
          const state = await page.$eval(row, (r) => JSON.stringify({ ...r.dataset, note: r.querySelector('.note').textContent })).catch(() => '?');
          throw new Error(e.message + '; the row: ' + state);
        });
      await page.waitForSelector(row + '[data-state="done"]', { timeout: 600000 });
      const secs = (Date.now() - t0) / 1000;
      const out = path.join(h.dir, 'saved-' + k);
      await dl.saveAs(out);
      const st = fs.statSync(out);
      const ok = st.size === Number(sizeText) && (await sha256File(out)) === sum;
      fs.rmSync(out);
      const members = await page.$eval(row, (r) => r.dataset.members);
      const result = { secs, ok, members: Number(members) };
      if (profileOut) {
        const { profile } = await cdp.send('Profiler.stop');
        fs.writeFileSync(profileOut + '.' + k + '.cpuprofile', JSON.stringify(profile));
        result.top = topFunctions(profile, 15);
      }
      await cdp.detach();
      console.log(JSON.stringify(result));
      if (!ok) code = 1;
    }
  } catch (e) {
    console.log(JSON.stringify({ error: String(e && e.stack || e) }));
    code = 1;
  } finally {
    await h.close();
  }
  process.exit(code);
})();
