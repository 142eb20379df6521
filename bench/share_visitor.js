'use strict';
// The browser side of bench/share.py: headless Chromium (loopback only, the flags of
// the visitor tests) opens a room's page, downloads one file from the members in it
// and prints one JSON line per run: seconds from the click to the page's "done",
// and with --profile the page's CPU profile summary (self time per function,
// through the DevTools protocol).
//   node share_visitor.js ORIGIN ROOM PATH SIZE SHA256 RUNS [--profile FILE]
const fs = require('fs');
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

(async () => {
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
      const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 600000 }), page.click(row + ' button')]);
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
