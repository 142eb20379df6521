'use strict';
// A small stand-in for the program's settings server, for working on the
// settings page and for driving it in a browser. No dependencies.
//
//   node tests/web/mock_settings.js [--strict] [--bare] [--port N]
//
// --strict  serve the page with a per-answer nonce in script-src and style-src
// --bare    a build without share links, storage, updates and error reports
//
// As a module: startMock({strict, bare, port}) -> {base, body, requests, close()}

const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const PAGE = process.env.SETTINGS_PAGE || path.join(__dirname, '..', '..', 'web', 'settings.html');
const FIXTURE = path.join(__dirname, 'state_fixture.json');
const TOKEN = 'testtoken';
const BASE_CSP = "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; img-src data:";
const ALPHABET = 'abcdefghjkmnpqrstuvwxyz23456789';

class Refusal extends Error {}
const refuse = msg => { throw new Refusal(msg); };

function randomCode(n) {
  let s = '';
  while (s.length < n) {
    const b = crypto.randomBytes(1)[0];
    if (b < 248) s += ALPHABET[b % 31];
  }
  return s;
}
const randomId = () => crypto.randomBytes(12).toString('base64url');
const lastElement = p => p.replace(/[\\/]+$/, '').split(/[\\/]/).pop();

function loadBody(bare) {
  const body = JSON.parse(fs.readFileSync(FIXTURE, 'utf8'));
  // Times relative to now, so that expiry and check times read naturally.
  const now = Date.now(), st = body.state;
  if (st.shares && st.shares[0]) st.shares[0].expires = now + 5.5 * 86400000;
  st.update.checked = now - 42 * 60000;
  st.network.checked = now - 3 * 60000;
  st.network.routesChecked = now - 25 * 60000;
  if (bare) for (const k of ['shares', 'storage', 'update', 'errorReports']) delete st[k];
  return body;
}

// The actions, changing the in-memory state body like the program would.
function makeActions(body) {
  const st = body.state;
  const roomFolders = {};
  const origin = 'https://veltrane.example';
  const syncOf = id => (st.sync.folders || []).find(f => f.id === id);
  const setRoom = code => {
    if (st.room) roomFolders[st.room] = st.folders || [];
    st.room = code;
    if (code) st.web = origin + '/veltrane/' + code; else delete st.web;
    st.folders = roomFolders[code] || [];
    st.sync.folders = st.folders.map(f => ({ id: f.id, name: f.name, path: f.path, files: 0, pending: 0, incoming: 0 }));
    st.sync.devices = null;
    st.running = !!code;
  };
  const pathsOf = (req, chooserMsg) => {
    const paths = Array.isArray(req.paths) ? req.paths.filter(p => typeof p === 'string' && p) : [];
    if (!paths.length) refuse(chooserMsg);
    return paths;
  };
  const shareFiles = paths => {
    const files = [];
    let outside = 0;
    for (const p of paths) {
      const f = (st.folders || []).find(f => p.startsWith(f.path + '/'));
      if (f) files.push({ folderId: f.id, path: p.slice(f.path.length + 1) }); else outside++;
    }
    if (!files.length) refuse('只能分享同步資料夾裡的檔案');
    return { files, outside };
  };
  const share = id => (st.shares || []).find(s => s.id === id) || refuse('找不到這個分享連結');

  return {
    'api/room'(req) {
      if (req.create) return setRoom(randomCode(12));
      const code = String(req.room || '').trim().replace(/[ -]/g, '').toLowerCase();
      if (code.length !== 12 || [...code].some(c => !ALPHABET.includes(c))) refuse('房間代碼不正確，請確認每個字元都輸入正確');
      setRoom(code);
    },
    'api/leave'() { setRoom(''); },
    'api/device'(req) {
      const name = String(req.name || '').trim();
      const n = [...name].length;
      if (n < 1 || n > 32) refuse('裝置名稱是 1–32 個字');
      body.deviceName = st.device = name;
    },
    'api/folders/add'(req) {
      const p = path.posix.normalize(pathsOf(req, '這台電腦無法選擇資料夾')[0]);
      if ((st.folders || []).some(f => f.path === p)) refuse('這個資料夾已經在同步了');
      const f = { id: randomId(), name: lastElement(p), path: p };
      st.folders = (st.folders || []).concat(f);
      st.sync.folders = (st.sync.folders || []).concat({ id: f.id, name: f.name, path: p, files: 0, pending: 0, incoming: 0 });
    },
    'api/folders/remove'(req) {
      st.folders = (st.folders || []).filter(f => f.id !== req.id);
      st.sync.folders = (st.sync.folders || []).filter(f => f.id !== req.id);
    },
    'api/folders/open'() {},
    'api/pause'(req) {
      const on = !!req.paused;
      if (req.id) {
        const f = (st.folders || []).find(f => f.id === req.id) || refuse('找不到這個資料夾');
        if (on) f.paused = true; else delete f.paused;
      } else if (on) {
        st.paused = st.sync.paused = true;
      } else {
        delete st.paused; delete st.sync.paused;
      }
      for (const s of st.sync.folders || []) {
        const f = (st.folders || []).find(f => f.id === s.id);
        if (st.paused || (f && f.paused)) s.paused = true; else delete s.paused;
      }
    },
    'api/accept-root'(req) {
      const paths = pathsOf(req, '這台電腦無法選擇資料夾');
      if (paths.length !== 1) refuse('請選一個資料夾');
      body.acceptRoot = st.acceptRoot = paths[0];
      st.moving = { to: paths[0], done: 0, total: 0, active: false };
    },
    'api/shares/create'(req) {
      const { files, outside } = shareFiles(pathsOf(req, '這台電腦無法選擇檔案'));
      const id = randomCode(22), first = lastElement(files[0].path);
      st.shares.unshift({
        id, name: files.length > 1 ? first + ' 等 ' + files.length + ' 個檔案' : first, access: 'read', files,
        created: Date.now(), link: origin + '/veltrane/s/' + id, expired: false, visitors: 0,
      });
      if (outside) refuse('有 ' + outside + ' 個檔案不在同步資料夾裡，沒有加入');
    },
    'api/shares/add'(req) {
      const s = share(req.id);
      const { files } = shareFiles(pathsOf(req, '這台電腦無法選擇檔案'));
      for (const f of files) if (!s.files.some(x => x.folderId === f.folderId && x.path === f.path)) s.files.push(f);
    },
    'api/shares/update'(req) {
      const s = share(req.id);
      const name = String(req.name || '').trim();
      if (name && [...name].length > 60) refuse('名稱最多 60 個字');
      if (req.access && req.access !== 'read' && req.access !== 'edit') refuse('權限只能是唯讀或可修改');
      const days = req.days === undefined ? 0 : req.days;
      if (days !== -1 && !(Number.isInteger(days) && days >= 0 && days <= 365)) refuse('到期天數是 1–365 天');
      if (name) s.name = name;
      if (req.access) s.access = req.access;
      if (days === 0) { delete s.expires; s.expired = false; }
      if (days > 0) { s.expires = Date.now() + days * 86400000; s.expired = false; }
    },
    'api/shares/remove'(req) { st.shares = st.shares.filter(s => s.id !== req.id); },
    'api/shares/remove-file'(req) {
      const s = share(req.id);
      s.files = s.files.filter(f => f.folderId !== req.folderId || f.path !== req.path);
    },
    'api/storage/save'(req) {
      for (const k of ['endpoint', 'bucket', 'accessKey']) if (!req[k]) refuse('請填寫端點網址、儲存桶名稱和存取金鑰');
      if (!req.secretKey && !st.storage.configured) refuse('請填寫私密金鑰');
      const key = req.accessKey;
      st.storage = {
        configured: true, endpoint: req.endpoint, region: req.region || undefined, bucket: req.bucket, prefix: req.prefix || undefined,
        accessKey: key.length > 8 ? key.slice(0, 4) + '…' + key.slice(-4) : key, share: req.share !== false,
      };
      return '儲存空間可以使用，但無法設定跨來源存取（CORS），瀏覽器訪客可能無法直接下載。';
    },
    'api/storage/remove'() { st.storage = { configured: false, share: st.storage.share !== false }; },
    'api/network/check'(req) {
      st.network.checking = true;
      setTimeout(() => {
        delete st.network.checking;
        st.network.checked = Date.now();
        if (req.full) st.network.routesChecked = Date.now();
      }, 3000).unref();
    },
    'api/update/check'() {
      if (!st.update || st.update.state === 'off') refuse('這個版本不會自動更新');
      st.update.checked = Date.now();
      return '已經是最新版本（' + st.version + '）';
    },
    'api/error-reports'(req) { st.errorReports = !!req.on; },
  };
}

function startMock(opts = {}) {
  const body = loadBody(!!opts.bare);
  const actions = makeActions(body);
  const requests = [];
  const page = () => fs.readFileSync(PAGE, 'utf8');

  const server = http.createServer((req, res) => {
    const prefix = '/s/' + TOKEN + '/';
    const url = req.url.split('?')[0];
    if (!url.startsWith(prefix)) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('404 page not found\n'); return; }
    const common = { 'Cache-Control': 'no-store', 'X-Frame-Options': 'DENY', 'Referrer-Policy': 'no-referrer' };
    const action = url.slice(prefix.length);
    const json = (status, obj) => { res.writeHead(status, { ...common, 'Content-Type': 'application/json' }); res.end(JSON.stringify(obj) + '\n'); };

    if (action === '') {
      let html = page(), csp = BASE_CSP;
      if (opts.strict) {
        const nonce = crypto.randomBytes(18).toString('base64');
        html = html.split('__NONCE__').join(nonce);
        csp = csp.replace("style-src 'unsafe-inline'", `style-src 'unsafe-inline' 'nonce-${nonce}'`)
          .replace("script-src 'unsafe-inline'", `script-src 'unsafe-inline' 'nonce-${nonce}'`);
      }
      res.writeHead(200, { ...common, 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': csp });
      res.end(html);
      return;
    }
    if (req.method === 'POST' && action === 'api/quit') { requests.push({ action, body: null }); res.writeHead(204, common); res.end(); return; }
    if (req.method === 'GET' && action === 'api/state') { requests.push({ action, body: null }); json(200, body); return; }
    if (req.method !== 'POST' || req.headers['content-type'] !== 'application/json') {
      res.writeHead(405, { ...common, 'Content-Type': 'text/plain' }); res.end('method\n'); return;
    }
    let data = '';
    req.setEncoding('utf8');
    req.on('data', c => { if (data.length < 16384) data += c; });
    req.on('end', () => {
      let r = {};
      try { r = JSON.parse(data || '{}'); } catch (e) { r = {}; }
      requests.push({ action, body: r });
      const fn = actions[action];
      if (!fn) { res.writeHead(404, { ...common, 'Content-Type': 'text/plain' }); res.end('404 page not found\n'); return; }
      try {
        const warning = fn(r);
        json(200, warning ? { ...body, warning } : body);
      } catch (e) {
        if (!(e instanceof Refusal)) throw e;
        json(400, { error: e.message });
      }
    });
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port || 0, '127.0.0.1', () => {
      const base = 'http://127.0.0.1:' + server.address().port + '/s/' + TOKEN + '/';
      resolve({ base, body, requests, close: () => new Promise(r => { server.closeAllConnections(); server.close(() => r()); }) });
    });
  });
}

module.exports = { startMock, TOKEN };

if (require.main === module) {
  const args = process.argv.slice(2);
  const i = args.indexOf('--port');
  startMock({ strict: args.includes('--strict'), bare: args.includes('--bare'), port: i >= 0 ? Number(args[i + 1]) : 0 })
    .then(m => console.log(m.base));
}
