'use strict';
// Screenshots of the settings page served by the mock server:
//   node tests/web/screenshots.js [outdir]   -> settings-light.png, settings-dark.png, settings-narrow.png, ...
const path = require('path');
const { startMock } = require('./mock_settings');
const { launch, watch } = require('./browser');

async function shot(base, file, opts) {
  const b = await launch(opts);
  try {
    const page = await b.ctx.newPage();
    const problems = watch(page);
    await page.goto(base);
    await page.waitForSelector('body.ready');
    if (opts.before) await opts.before(page);
    await page.waitForTimeout(300);
    await page.screenshot({ path: file, fullPage: opts.full !== false });
    const csp = await page.evaluate(() => window.__csp);
    return problems.concat(csp.map(c => 'csp: ' + c));
  } finally { await b.close(); }
}

(async () => {
  const out = process.argv[2] || '/tmp';
  const strict = await startMock({ strict: true });
  const bare = await startMock({ bare: true });
  const problems = [];
  try {
    problems.push(...await shot(strict.base, path.join(out, 'settings-light.png'), { viewport: { width: 1100, height: 900 } }));
    problems.push(...await shot(strict.base, path.join(out, 'settings-dark.png'), { viewport: { width: 1100, height: 900 }, colorScheme: 'dark' }));
    problems.push(...await shot(strict.base, path.join(out, 'settings-narrow.png'), { viewport: { width: 380, height: 800 } }));
    problems.push(...await shot(strict.base, path.join(out, 'settings-top.png'), { viewport: { width: 900, height: 760 }, full: false }));
    problems.push(...await shot(strict.base, path.join(out, 'settings-dialog.png'), {
      viewport: { width: 900, height: 700 }, colorScheme: 'dark', full: false,
      before: page => page.click('#add-folder').then(() => page.waitForSelector('#dlg[open]')),
    }));
    problems.push(...await shot(bare.base, path.join(out, 'settings-bare.png'), {
      viewport: { width: 800, height: 800 },
      before: page => page.click('#leave').then(() => page.click('#leave')).then(() => page.waitForSelector('#room-none:not([hidden])')),
    }));
    // Other states: a move under way, storage not set up, an error, a network check running.
    const other = await startMock({ strict: true });
    Object.assign(other.body.state, {
      error: '無法連到房間伺服器，30 秒後再試一次',
      moving: { to: '/Volumes/Backup/Veltrane', done: 3, total: 7, active: true },
      storage: { configured: false, share: true },
    });
    other.body.state.network.checking = true;
    Object.assign(other.body.state.sync.folders[0], { diskFull: 'Raw/2024/IMG_0001.CR3' });
    Object.assign(other.body.state.sync.folders[1], {
      leftOut: [{ reason: 'name', count: 11, names: ['報告:最終.docx', 'con.txt', '草稿.'] }, { reason: 'emptyDir', count: 2, names: ['舊專案/', '暫存/'] }],
    });
    try {
      problems.push(...await shot(other.base, path.join(out, 'settings-states.png'), { viewport: { width: 900, height: 800 } }));
    } finally { await other.close(); }
    // A paused folder and the whole program paused, narrow, light and dark.
    const paused = await startMock({ strict: true });
    const ps = paused.body.state;
    ps.paused = ps.sync.paused = true;
    ps.folders[0].paused = true;
    for (const f of ps.sync.folders) f.paused = true;
    try {
      for (const scheme of ['light', 'dark']) {
        problems.push(...await shot(paused.base, path.join(out, 'settings-paused-' + scheme + '.png'), {
          viewport: { width: 380, height: 800 }, colorScheme: scheme, full: false,
          before: page => page.evaluate(() => document.getElementById('h-fold').scrollIntoView()),
        }));
      }
    } finally { await paused.close(); }
  } finally { await strict.close(); await bare.close(); }
  if (problems.length) { console.error(problems.join('\n')); process.exit(1); }
  console.log('screenshots written to ' + out);
})().catch(e => { console.error(e); process.exit(1); });
