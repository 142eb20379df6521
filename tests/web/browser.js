'use strict';
// Starts the system's Chromium through playwright-core, kept to loopback traffic.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-default-apps',
  '--no-default-browser-check', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'];

async function launch(options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'settings-browser-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ARGS,
    viewport: options.viewport || { width: 1100, height: 900 },
    colorScheme: options.colorScheme || 'light',
    permissions: options.permissions || [],
    locale: 'zh-TW',
  });
  // Record CSP violations inside the page (they are also console errors).
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', e => window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '')));
  });
  return {
    ctx,
    async close() { await ctx.close(); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// Collects console errors, page errors and dialogs (alert/confirm/prompt should never appear).
// A refused action (an answer of 400 with an "error" text) is logged by the browser as a failed
// resource; those are kept apart in problems.refused, since the page handles them.
function watch(page) {
  const problems = [];
  problems.refused = [];
  page.on('console', m => {
    if (m.type() !== 'error') return;
    const t = m.text(), url = (m.location() && m.location().url) || '';
    if (/status of 400/.test(t) && /\/api\//.test(url)) problems.refused.push(url);
    else problems.push('console: ' + t + (url ? ' (' + url + ')' : ''));
  });
  page.on('pageerror', e => problems.push('page error: ' + e.message));
  page.on('dialog', d => { problems.push('unexpected ' + d.type() + ': ' + d.message()); d.dismiss().catch(() => {}); });
  return problems;
}

module.exports = { launch, watch };
