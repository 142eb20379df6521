'use strict';
// Real parts for the visitor page's tests, all on loopback: the reference origin, a
// coturn relay, syncnode (an engine in a room), the background program, an
// S3-compatible server and headless Chromium that reaches nothing but this machine.
const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { chromium } = require(path.join(__dirname, '..', 'node', 'node_modules', 'playwright-core'));

const BUILD = path.resolve(process.env.VELTRANE_BUILD_DIR || process.argv[2] || 'build');

class Harness {
  constructor(name) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vtvisitor-' + name + '-'));
    this.children = [];
    this.closers = [];
  }

  spawn(program, args, logName, env) {
    const out = fs.openSync(path.join(this.dir, logName), 'a');
    const child = spawn(program, args, { stdio: ['ignore', out, out], env: { ...process.env, ...(env || {}) } });
    fs.closeSync(out);
    this.children.push(child);
    return child;
  }

  log(name) {
    try { return fs.readFileSync(path.join(this.dir, name), 'utf8'); } catch { return ''; }
  }

  async waitFor(cond, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await cond();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // A port that is free for UDP and TCP on 127.0.0.1 (the relay needs both).
  async freePort() {
    return new Promise((resolve, reject) => {
      const s = net.createServer();
      s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
      s.on('error', reject);
    });
  }

  // coturn with shared-secret credentials; the origin hands them out.
  async startTurn() {
    const port = await this.freePort();
    this.turnSecret = crypto.randomBytes(16).toString('hex');
    const base = 30000 + (process.pid * 13) % 20000;
    this.spawn('/usr/bin/turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1',
      '--listening-port=' + port, '--min-port=' + base, '--max-port=' + (base + 400), '--use-auth-secret',
      '--static-auth-secret=' + this.turnSecret, '--realm=veltrane', '--fingerprint', '--no-tls', '--no-dtls',
      '--no-cli', '--allow-loopback-peers', '--db=' + path.join(this.dir, 'turndb'),
      '--pidfile=' + path.join(this.dir, 'turn.pid'), '--log-file=stdout', '--simple-log'], 'turn.log');
    await this.waitFor(() => new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    }), 10000, 'coturn');
    this.turnPort = port;
    return port;
  }

  async startOrigin() {
    const args = ['--listen', '127.0.0.1:0', '--ice', 'stun:127.0.0.1:9'];
    if (this.turnPort) {
      const secret = path.join(this.dir, 'turn-secret');
      fs.writeFileSync(secret, this.turnSecret + '\n');
      args.push('--relay', 'turn:127.0.0.1:' + this.turnPort + '?transport=udp', '--relay-secret-file', secret);
    }
    this.spawn(path.join(BUILD, 'veltrane-origin'), args, 'origin.log');
    const url = await this.waitFor(() => {
      const m = /listening on (http:\/\/\S+)/.exec(this.log('origin.log'));
      return m && m[1];
    }, 10000, 'the origin');
    this.origin = url;
    // The page is opened as localhost: Chromium gathers loopback candidates for a
    // secure context with a media permission.
    this.pageBase = url.replace('127.0.0.1', 'localhost');
    return url;
  }

  // An engine in the room sharing folders {id: dir}; forceRelay: relay candidates only;
  // edit {id: path}: that folder takes new versions of that path from members;
  // uploadVersions: how many new versions it takes a day.
  async startNode(name, room, folders, opts = {}) {
    const state = path.join(this.dir, 'state-' + name);
    fs.mkdirSync(state, { recursive: true });
    const args = ['--origin', this.origin, '--room', room, '--name', name, '--key', 'key-' + Buffer.from(name).toString('hex'), '--state', state];
    for (const [id, dir] of Object.entries(folders)) args.push('--folder', id + '=' + dir);
    for (const [id, p] of Object.entries(opts.edit || {})) args.push('--edit', id + '=' + p);
    if (opts.forceRelay) args.push('--force-relay');
    if (opts.uploadVersions !== undefined) args.push('--upload-versions', String(opts.uploadVersions));
    const log = 'node-' + Buffer.from(name).toString('hex') + '.log';
    const child = this.spawn(path.join(BUILD, 'syncnode'), args, log);
    await this.waitFor(() => /joined the room/.test(this.log(log)), 15000, name + ' joining the room');
    return child;
  }

  // The background program with a data directory of its own under this.dir; env adds
  // to its environment. act(action, body) calls its settings API and answers the state.
  async startProgram(name, env) {
    const root = path.join(this.dir, name);
    const data = path.join(root, 'appdata', 'Veltrane');
    fs.mkdirSync(data, { recursive: true });
    fs.mkdirSync(path.join(root, 'home'), { recursive: true });
    const cfg = path.join(data, 'config.json');
    if (!fs.existsSync(cfg)) fs.writeFileSync(cfg, JSON.stringify({ origin: this.origin, deviceName: 'Mei 的電腦' }));
    fs.rmSync(path.join(data, 'service.json'), { force: true });
    const child = this.spawn(path.join(BUILD, 'veltrane'), ['--service'], name + '.out', {
      LOCALAPPDATA: path.join(root, 'appdata'), HOME: path.join(root, 'home'),
      VELTRANE_LOOPBACK_ONLY: '1', DISPLAY: '', WAYLAND_DISPLAY: '', ...(env || {}),
    });
    const url = await this.waitFor(() => {
      try { return JSON.parse(fs.readFileSync(path.join(data, 'service.json'), 'utf8')).url; } catch { return null; }
    }, 15000, name + ' announcing itself');
    const act = async (action, body) => {
      const r = await fetch(url + action, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const j = await r.json();
      if (r.status !== 200) throw new Error(action + ': ' + r.status + ' ' + JSON.stringify(j));
      return j.state;
    };
    const state = async () => (await fetch(url + 'api/state')).json().then((j) => j.state);
    return { child, root, data, url, act, state, log: () => { try { return fs.readFileSync(path.join(data, 'log.txt'), 'utf8'); } catch { return ''; } } };
  }

  async stopProgram(p) {
    p.child.kill('SIGTERM');
    await new Promise((r) => (p.child.exitCode !== null ? r() : p.child.on('exit', r)));
  }

  // s3rver with the given buckets (keys S3RVER / S3RVER); answers its endpoint.
  async startS3rver(buckets) {
    const port = await this.freePort();
    const src = path.join(__dirname, '..');
    this.spawn('/usr/bin/node', [path.join(src, 'support', 's3rver.js'), path.join(this.dir, 's3'), String(port), ...buckets],
      's3rver.log', { NODE_PATH: path.join(src, 'node', 'node_modules') });
    await this.waitFor(() => /ready/.test(this.log('s3rver.log')), 20000, 's3rver');
    this.s3 = 'http://127.0.0.1:' + port;
    return this.s3;
  }

  async browser() {
    const profile = path.join(this.dir, 'profile');
    const ctx = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--disable-default-apps', '--no-default-browser-check', '--allow-loopback-in-peer-connection',
        '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1'],
      viewport: { width: 1000, height: 800 },
      locale: 'zh-TW',
      acceptDownloads: true,
      downloadsPath: path.join(this.dir, 'downloads'),
    });
    await ctx.grantPermissions(['microphone', 'camera'], { origin: this.pageBase });
    await ctx.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + (e.blockedURI || '')));
    });
    this.closers.push(() => ctx.close());
    return ctx;
  }

  async close(keep) {
    for (const c of this.closers.reverse()) await c().catch(() => {});
    for (const c of this.children) if (c.exitCode === null) c.kill('SIGTERM');
    await Promise.all(this.children.map((c) => c.exitCode !== null ? null : new Promise((r) => {
      const t = setTimeout(() => { c.kill('SIGKILL'); r(); }, 5000);
      c.on('exit', () => { clearTimeout(t); r(); });
    })));
    if (!keep) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A file of n bytes of random content; resolves with its SHA-256 (hex).
function makeFile(file, n) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'w');
  const block = crypto.randomBytes(1 << 20);
  for (let done = 0; done < n; done += block.length) {
    const part = block.subarray(0, Math.min(block.length, n - done));
    block[0] = (done / block.length) & 0xff;  // no two pieces alike
    fs.writeSync(fd, part);
    h.update(part);
  }
  fs.closeSync(fd);
  return h.digest('hex');
}

function sha256File(file) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// A room code of n characters from the codes' alphabet.
function roomCode(n) {
  const abc = 'abcdefghjkmnpqrstuvwxyz23456789';
  return [...crypto.randomBytes(n)].map((b) => abc[b % abc.length]).join('');
}

// Runs named cases one after another, reports each, then runs after (the cleanup)
// and exits non-zero on any failure.
async function run(cases, after) {
  let failed = 0;
  for (const [name, fn] of cases) {
    const t0 = Date.now();
    try {
      await fn();
      console.log('ok   ' + name + ' (' + ((Date.now() - t0) / 1000).toFixed(1) + ' s)');
    } catch (e) {
      failed++;
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
    }
  }
  if (after) await after(failed > 0);
  process.exit(failed ? 1 : 0);
}

module.exports = { Harness, makeFile, sha256File, roomCode, run, BUILD };
