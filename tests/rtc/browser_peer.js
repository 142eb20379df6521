#!/usr/bin/env node
// A browser WebRTC peer (headless Chromium) that speaks rtcpeer's JSON-line signalling.
//
// usage: browser_peer.js (--offer|--answer) [--inband] [--no-media] (--echo | --check N)
//
// Without --inband the page uses channels 0 "chat" and 1 "file", negotiated. With
// --inband it opens one channel "inband" the usual browser way (the other side
// learns of it in-band): before the offer as offerer, once connected as answerer.
// --check N sends N messages (JSON text and 64 KiB binary, alternately) and expects
// each back unchanged and in order; --echo returns every message. --no-media keeps
// Chromium's default for a page without a media permission: its host candidates
// carry mDNS names, which its own responder answers on the local network.
const path = require('path');
const fs = require('fs');
const os = require('os');
const http = require('http');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));

const args = process.argv.slice(2);
const opts = {
  offer: args.includes('--offer'),
  inband: args.includes('--inband'),
  media: !args.includes('--no-media'),
  mode: args.includes('--echo') ? 'echo' : 'check',
  count: args.includes('--check') ? Number(args[args.indexOf('--check') + 1]) : 0,
};

function log(s) { process.stderr.write('browser_peer: ' + s + '\n'); }

async function pageMain(opts) {
  // Without a media permission Chromium hides host addresses behind mDNS names.
  if (opts.media) {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
  }
  const pc = new RTCPeerConnection({ iceServers: [] });
  let finish;
  window.done = new Promise((resolve) => { finish = resolve; });
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      logLine('local candidate ' + e.candidate.candidate);
      emit({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
             sdpMLineIndex: e.candidate.sdpMLineIndex, usernameFragment: e.candidate.usernameFragment });
    } else if (!e.candidate) {
      emit({ type: 'end-of-candidates' });
    }
  };
  pc.onconnectionstatechange = () => {
    logLine('state ' + pc.connectionState);
    if (pc.connectionState === 'failed') finish(1);
    if (pc.connectionState === 'connected' && opts.inband && !opts.offer) use(pc.createDataChannel('inband'));
  };
  const received = [];
  let wake = null;
  function use(ch) {
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (e) => {
      if (opts.mode === 'echo') { ch.send(e.data); return; }
      received.push(e.data);
      if (wake) { wake(); wake = null; }
    };
    ch.onopen = () => {
      logLine('channel ' + ch.label + ' open');
      if (opts.mode === 'check' && ch.label !== 'chat') check(ch);
    };
  }
  async function next() {
    while (!received.length) await new Promise((r) => { wake = r; setTimeout(r, 30000); });
    return received.shift();
  }
  function same(a, b) {
    if (typeof a === 'string' || typeof b === 'string') return a === b;
    const x = new Uint8Array(a), y = new Uint8Array(b);
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  }
  async function check(ch) {
    for (let i = 0; i < opts.count; i++) {
      let out;
      if (i % 2 === 0) {
        out = JSON.stringify({ type: 'note', index: i, text: 'héllo ' + 'x'.repeat(i * 37 % 3000) });
      } else {
        const b = new Uint8Array(65536);
        for (let k = 0; k < b.length; k += 65536 / 16) crypto.getRandomValues(b.subarray(k, k + 4096));
        out = b.buffer;
      }
      ch.send(out);
      const got = await next();
      if (!same(got, out)) {
        const size = (x) => (typeof x === 'string' ? 'text ' + x.length : 'binary ' + x.byteLength);
        logLine('mismatch at message ' + i + ': sent ' + size(out) + ', got ' + size(got));
        finish(1);
        return;
      }
    }
    logLine('echo ok ' + opts.count);
    finish(0);
  }
  if (opts.inband) {
    pc.ondatachannel = (e) => use(e.channel);
    if (opts.offer) use(pc.createDataChannel('inband'));
  } else {
    use(pc.createDataChannel('chat', { negotiated: true, id: 0 }));
    use(pc.createDataChannel('file', { negotiated: true, id: 1 }));
  }
  // Signals are handled strictly in order: a candidate must wait for the
  // description before it.
  let chain = Promise.resolve();
  window.onSignal = (m) => { chain = chain.then(() => handleSignal(m)); return chain; };
  const handleSignal = async (m) => {
    try {
      if (m.type === 'offer' || m.type === 'answer') {
        await pc.setRemoteDescription({ type: m.type, sdp: m.sdp });
        if (m.type === 'offer') {
          await pc.setLocalDescription(await pc.createAnswer());
          emit({ type: 'answer', sdp: pc.localDescription.sdp });
        }
      } else if (m.type === 'candidate') {
        await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
      } else if (m.type === 'end-of-candidates') {
        await pc.addIceCandidate(null);
      }
    } catch (e) { logLine('signal error: ' + e); }
  };
  if (opts.offer) {
    await pc.setLocalDescription(await pc.createOffer());
    emit({ type: 'offer', sdp: pc.localDescription.sdp });
  }
}

(async () => {
  // Read signals from the start (lines that come early wait for the page).
  const rl = readline.createInterface({ input: process.stdin });
  const early = [];
  let deliver = (m) => early.push(m);
  let stdinClosed;
  const closed = new Promise((r) => { stdinClosed = r; });
  rl.on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch (e) { return; }
    deliver(m);
  });
  rl.on('close', () => stdinClosed(0));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>peer</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vtchrome-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection'].concat(opts.media
      ? ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream']
      // No permission; and no name lookups: this page's network reaches only the test's peer.
      : ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1', '--disable-default-apps',
         '--no-default-browser-check']),
  });
  let code = 1;
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.exposeFunction('emit', (m) => process.stdout.write(JSON.stringify(m) + '\n'));
    await page.exposeFunction('logLine', (s) => log(s));
    await page.goto('http://127.0.0.1:' + server.address().port + '/');
    await page.evaluate(pageMain, opts);
    deliver = (m) => page.evaluate((msg) => window.onSignal(msg), m).catch(() => {});
    early.splice(0).forEach(deliver);
    code = opts.mode === 'echo' ? await closed : await Promise.race([page.evaluate(() => window.done), closed.then(() => 1)]);
  } catch (e) {
    log('error: ' + e);
  } finally {
    await ctx.close().catch(() => {});
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(code);
})();
