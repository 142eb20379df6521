// The visitor page's own logic under node: content hashing, the bulk framing, a
// download from members of which one sends wrong bytes, and the storage bucket's
// read links (their checks, their cache, downloads through them).
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import * as pcp from '../../web/visitor/js/pcp.js';
import { PieceAssembler, framePiece } from '../../web/visitor/js/bulk.js';
import { Download } from '../../web/visitor/js/swarm.js';
import { Catalog, compareVersions } from '../../web/visitor/js/catalog.js';
import * as msg from '../../web/visitor/js/messages.js';
import { CloudLinks, CloudDownload, rangeHeader, REFRESH_MS } from '../../web/visitor/js/cloud.js';
import { testFlags } from '../../web/visitor/js/room.js';
import { Peer } from '../../web/visitor/js/peer.js';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

const cases = [];
const test = (name, fn) => cases.push([name, fn]);

test('hashes, roots and file ids match the program\'s worked examples', async () => {
  const abc = new TextEncoder().encode('abc');
  assert.equal(await pcp.pieceHash(abc), 'ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0');
  assert.equal(await pcp.root(['ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0']), 'T4tCwi3TcptRm6b2jS2nzFstYG0F2u1a1RKMwD5sY1g');
  assert.equal(pcp.fileId('T4tCwi3TcptRm6b2jS2nzFstYG0F2u1a1RKMwD5sY1g'), 's4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d');
  assert.equal(await pcp.pieceHash(new Uint8Array(0)), '47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU');
  assert.equal(await pcp.root(['47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU']), 'Xfbg4nYTWdMKgnUFjimfzAOBU0VF9Vz0PkGYP11MlFY');
  assert.equal(pcp.fileId('not a root'), '');
  assert.equal(await pcp.root(['x'.repeat(42)]), null);
});

test('piece sizes and counts follow the file size', () => {
  for (const [size, psize, count] of [
    [0, 1048576, 1], [3, 1048576, 1], [1048576, 1048576, 1], [1048577, 1048576, 2],
    [2147483648, 1048576, 2048], [2147483649, 1114112, 1928], [4294967296, 2097152, 2048],
  ]) {
    assert.equal(pcp.pieceSize(size), psize, 'size ' + size);
    assert.equal(pcp.pieceCount(size, psize), count, 'count ' + size);
  }
});

test('a piece list must give the root and have one hash per piece', async () => {
  const data = new Uint8Array(2500000);
  for (let i = 0; i < data.length; i += 65536) webcrypto.getRandomValues(data.subarray(i, Math.min(i + 65536, data.length)));
  const entry = { size: data.length, pieceSize: 1048576 };
  const hashes = [];
  for (let i = 0; i < 3; i++) hashes.push(await pcp.pieceHash(data.subarray(i * 1048576, Math.min((i + 1) * 1048576, data.length))));
  entry.root = await pcp.root(hashes);
  assert.equal(await pcp.manifestMatches(hashes, entry), true);
  assert.equal(await pcp.manifestMatches(hashes.slice(0, 2), entry), false);
  assert.equal(await pcp.manifestMatches([hashes[1], hashes[0], hashes[2]], entry), false);
  const last = data.subarray(2097152);
  assert.equal(await pcp.pieceMatches(last, 2, hashes, entry), true);
  const wrong = last.slice(); wrong[5] ^= 1;
  assert.equal(await pcp.pieceMatches(wrong, 2, hashes, entry), false, 'a changed byte');
  assert.equal(await pcp.pieceMatches(last.subarray(1), 2, hashes, entry), false, 'a short piece');
});

test('the assembler takes a piece only as it was announced', () => {
  const piece = new Uint8Array(200000).map((_, i) => i % 251);
  const frames = [...framePiece(9, piece)];
  assert.deepEqual(frames.slice(1, -1).map((f) => f.length - 4), [65536, 65536, 65536, 3392]);
  const run = (messages) => {
    const a = new PieceAssembler();
    let out = null;
    a.expect(9, (data, err) => { out = err || data; });
    for (const m of messages) a.onMessage(typeof m === 'string' ? m : m.buffer.slice(m.byteOffset, m.byteOffset + m.byteLength));
    return out;
  };
  const [marker, ...rest] = frames;
  const end = rest.pop();
  const table = [
    ['in order', [marker, ...rest, end], piece],
    ['chunks before the marker', [...rest, marker, end], 'piece arrived incomplete'],
    ['a chunk too many', [marker, ...rest, rest[0], end], piece],
    ['a chunk missing', [marker, ...rest.slice(1), end], 'piece arrived incomplete'],
    ['another request\'s chunk', [marker, ...[...framePiece(8, piece)].slice(1, -1), end], 'piece arrived incomplete'],
    ['a short message', [marker, new Uint8Array(3), ...rest, end], piece],
    ['an empty piece', [...framePiece(9, new Uint8Array(0))], new Uint8Array(0)],
    ['a size above 1 GiB', [JSON.stringify({ t: 'piece', requestId: 9, size: 2 ** 31 }), end], 'piece arrived incomplete'],
    ['no end', [marker, ...rest], null],
  ];
  for (const [name, messages, want] of table) assert.deepEqual(run(messages), want, name);
});

test('outside messages are decoded with the receiver\'s limits', () => {
  const e = { path: 'a/b.txt', size: 5, mtime: 1, root: 'x'.repeat(43), pieceSize: 1048576, version: { d: 1 } };
  assert.equal(msg.decodeEntry(e).path, 'a/b.txt');
  for (const [name, bad] of [
    ['parent element', { ...e, path: '../x' }], ['absolute', { ...e, path: '/x' }], ['empty element', { ...e, path: 'a//b' }],
    ['part file', { ...e, path: 'x.trelmsync-part' }], ['negative size', { ...e, size: -1 }],
    ['short root', { ...e, root: 'x' }], ['small pieces', { ...e, pieceSize: 4096 }], ['deleted', { ...e, deleted: true }],
  ]) assert.equal(msg.decodeEntry(bad), null, name);
  assert.equal(msg.decodeFolders({ device: 'd'.repeat(65), folders: [] }), null);
  assert.equal(msg.decodeFolders({ device: 'd', folders: new Array(65).fill({ folderId: 'f' }) }), null);
  assert.deepEqual(msg.decodeFolders({ device: 'd', folders: [{ folderId: '' }, { folderId: 'ok', name: 'N' }] }).folders.map((f) => f.id), ['ok']);
  assert.equal(msg.decodeManifest({ fileId: 's1', hashes: new Array(2049).fill('h') }), null);
  assert.equal(msg.decodeHello({ protocol: 'pcp', caps: new Array(33).fill('c') }), null);
  assert.equal(msg.parseControl('[1]'), null);
  assert.equal(compareVersions({ a: 2 }, { a: 1 }), 1);
  assert.equal(compareVersions({ a: 1 }, { a: 1, b: 1 }), -1);
  assert.equal(compareVersions({ a: 2 }, { b: 1 }), 0);
});

// Members in memory: each answers piece lists and pieces from its own copy of the file.
function member(id, content, hashes, { corrupt = () => false, manifest } = {}) {
  return { id, closed: false, content, hashes, corrupt, manifest, served: 0 };
}

class FakeTransfers {
  constructor(psize) { this.psize = psize; }
  async requestManifest(peer) { return peer.manifest || peer.hashes; }
  async requestPiece(peer, fileId, i) {
    await new Promise((r) => setTimeout(r, 1));
    const data = peer.content.slice(i * this.psize, Math.min((i + 1) * this.psize, peer.content.length));
    peer.served++;
    if (peer.corrupt(i)) data[0] ^= 0xff;
    return data;
  }
}

async function fileOf(size) {
  const content = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) webcrypto.getRandomValues(content.subarray(i, Math.min(i + 65536, size)));
  const psize = pcp.pieceSize(size);
  const hashes = [];
  for (let i = 0; i < pcp.pieceCount(size, psize); i++) hashes.push(await pcp.pieceHash(content.subarray(i * psize, Math.min((i + 1) * psize, size))));
  return { content, hashes, entry: { path: 'f', size, pieceSize: psize, root: await pcp.root(hashes) } };
}

async function download(entry, members, psize) {
  const parts = [];
  const d = new Download({
    entry, sources: () => members, transfers: new FakeTransfers(psize),
    sink: { write: (x) => { parts.push(x); }, close: () => {}, abort: () => {} },
  });
  await d.run();
  return { data: Buffer.concat(parts), d };
}

test('a hostile member\'s wrong pieces are refused and fetched from another member', async () => {
  const { content, hashes, entry } = await fileOf(12 * 1048576 + 4321);
  const honest = member('honest', content, hashes);
  const hostile = member('hostile', content, hashes, { corrupt: () => true });
  const { data, d } = await download(entry, [hostile, honest], entry.pieceSize);
  assert.ok(Buffer.from(content).equals(data), 'the saved bytes are the file');
  assert.ok(d.stats.wrong >= 1, 'wrong pieces were seen');
  assert.ok(d.rejected.has('hostile'), 'the member that lied is not asked again');
  assert.equal(d.stats.perMember.get('hostile'), undefined, 'nothing of the hostile member was kept');
});

test('requests are spread over honest members, and a member that corrupts one piece is not needed for it', async () => {
  const { content, hashes, entry } = await fileOf(16 * 1048576);
  const a = member('a', content, hashes);
  const b = member('b', content, hashes, { corrupt: (i) => i === 5 });
  const { data, d } = await download(entry, [a, b], entry.pieceSize);
  assert.ok(Buffer.from(content).equals(data));
  assert.ok(d.stats.perMember.get('a') > 2 && d.stats.perMember.get('b') > 2, JSON.stringify([...d.stats.perMember]));
});

test('a piece list that does not give the root is refused; another member\'s is taken', async () => {
  const { content, hashes, entry } = await fileOf(3 * 1048576);
  const liar = member('liar', content, hashes, { manifest: [hashes[1], hashes[0], hashes[2]] });
  const honest = member('honest', content, hashes);
  const { data, d } = await download(entry, [liar, honest], entry.pieceSize);
  assert.ok(Buffer.from(content).equals(data));
  assert.ok(d.rejected.has('liar'));
});

test('a file nobody can give correctly fails instead of saving wrong bytes', async () => {
  const { content, hashes, entry } = await fileOf(2 * 1048576);
  const bad = member('bad', content, hashes, { corrupt: (i) => i === 1 });
  const d = new Download({
    entry, sources: () => [bad], transfers: new FakeTransfers(entry.pieceSize), noSourceWaitMs: 0,
    sink: { write: () => {}, close: () => { throw new Error('closed a wrong file'); }, abort: () => {} },
  });
  await assert.rejects(d.run(), (e) => e.code === 'failed' || e.code === 'no-source');
});

test('offers of one file in a row carry ever newer versions, also before the members list the first', () => {
  const peer = { id: 'p1', name: 'owner', sendControl: () => {} };
  const cat = new Catalog({ device: 'webdev', deviceName: '網頁訪客' }, () => {});
  cat.ready(peer);
  cat.onControl(peer, { t: 'sync-folders', device: 'owner', deviceName: 'owner', folders: [{ folderId: 'f1', name: 'Docs', access: 'edit' }] });
  const root = (c) => c.repeat(43);
  cat.onControl(peer, { t: 'sync-index', folderId: 'f1', seq: 1, more: false,
    entries: [{ path: 'a.txt', size: 1, mtime: 1, root: root('o'), pieceSize: 1048576, version: { owner: 1 }, by: 'owner' }] });
  const folder = { id: 'f1', name: 'Docs' };
  const first = cat.announce(folder, { path: 'a.txt', size: 2, mtime: 2, root: root('a'), pieceSize: 1048576 });
  const second = cat.announce(folder, { path: 'a.txt', size: 3, mtime: 3, root: root('b'), pieceSize: 1048576 });
  assert.deepEqual(first.version, { owner: 1, webdev: 1 });
  assert.equal(compareVersions(second.version, first.version), 1);
});

test('the test settings of an address hold only for a page of this machine', () => {
  const none = { relayOnly: false, noDirect: false };
  const cases = [
    ['?test-relay', 'localhost', { relayOnly: true, noDirect: false }],
    ['?test-nodirect', '127.0.0.1', { relayOnly: false, noDirect: true }],
    ['?test-relay&test-nodirect', '[::1]', { relayOnly: true, noDirect: true }],
    ['', 'localhost', none],
    ['?test-relay', 'share.example', none],
    ['?test-relay&test-nodirect', 'localhost.example', none],
    ['?test-nodirect', '127.0.0.2', none],
  ];
  for (const [search, host, want] of cases) assert.deepEqual(testFlags(search, host), want, search + ' on ' + host);
});

test('links are fetched only over https, or http to this machine', () => {
  const ok = ['https://bucket.example/k?X-Amz-Signature=1', 'http://127.0.0.1:9000/b/k', 'http://localhost/k', 'http://[::1]:80/k',
    'https://h/' + 'a'.repeat(4095 - 'https://h/'.length)];
  const bad = ['http://bucket.example/k', 'http://10.0.0.1/k', 'ftp://127.0.0.1/k', 'javascript:alert(1)', 'https://',
    'https://user:pw@bucket.example/k', 'https://h/' + 'a'.repeat(4096 - 'https://h/'.length), 'not a link', 42, null];
  for (const l of ok) assert.equal(msg.validLink(l), true, String(l).slice(0, 60));
  for (const l of bad) assert.equal(msg.validLink(l), false, String(l).slice(0, 60));
  const m = { t: 'cloud-source', fileId: 's' + 'a'.repeat(40), url: 'https://b/o', manifest: 'https://b/m', expires: 1e12 };
  assert.deepEqual(msg.decodeCloudSource(m), { fileId: m.fileId, url: m.url, manifest: m.manifest, expires: 1e12 });
  for (const [name, bad] of [['upper-case id', { fileId: 's' + 'A'.repeat(40) }], ['short id', { fileId: 's1' }],
    ['http manifest', { manifest: 'http://b/m' }], ['no expiry', { expires: undefined }], ['fractional expiry', { expires: 1.5 }]]) {
    assert.equal(msg.decodeCloudSource({ ...m, ...bad }), null, name);
  }
  assert.equal(msg.decodeCloudPut({ fileId: m.fileId, url: 'http://bucket.example/put' }), null);
  assert.equal(rangeHeader(1048576, 1048576), 'bytes=1048576-2097151');
});

// A Storage in memory.
class MemoryStore {
  constructor() { this.m = new Map(); }
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
}

test('read links are asked for a few at a time, kept across pages, asked again before they end and dropped when they have', async () => {
  let now = 1e12;
  const store = new MemoryStore();
  const links = new CloudLinks(store, 'k', () => now);
  const files = [];
  for (let i = 0; i < 6; i++) {
    const root = await pcp.root([await pcp.pieceHash(new Uint8Array([i]))]);
    files.push({ peer: 'p', file: { folderId: 'f', folderName: 'Docs', path: 'd/' + i + '.txt', size: 1, root, pieceSize: 1048576 } });
  }
  const id = (i) => pcp.fileId(files[i].file.root);
  const answer = (i, expires) => links.onSource({ fileId: id(i), url: 'https://b/' + i, manifest: 'https://b/m' + i, expires });
  const sent = [];
  const ask = () => { const before = sent.length; links.ask(files, (peer, fid) => sent.push(fid)); return sent.slice(before); };

  assert.deepEqual(ask(), [0, 1, 2, 3].map(id), 'four at once');
  assert.deepEqual(ask(), [], 'none while those wait');
  assert.equal(links.onSource({ fileId: id(5), url: 'https://evil/x', manifest: 'https://evil/m', expires: now + 3600000 }), false, 'an unasked link is refused');
  assert.equal(answer(0, now + 3600000), true);
  assert.equal(answer(0, now + 3600000), false, 'one answer per request');
  assert.equal(answer(1, now + 1200000), true);
  assert.deepEqual(ask(), [id(4), id(5)], 'answered requests make room');
  now += 16000;  // 2 and 3 were not answered in time; nobody is asked twice within 10 minutes
  assert.deepEqual(ask(), []);

  const again = new CloudLinks(store, 'k', () => now);
  assert.deepEqual(again.list().map((l) => [l.path, l.folderName, l.size, l.root, l.url]),
    [[files[0].file.path, 'Docs', 1, files[0].file.root, 'https://b/0'], [files[1].file.path, 'Docs', 1, files[1].file.root, 'https://b/1']]);

  now += 1200000 - REFRESH_MS;  // link 1 has less than 15 minutes left
  assert.deepEqual(ask(), [id(1)]);
  assert.equal(answer(1, now + 3600000), true, 'a newer link replaces it');
  now += 600000;  // the unanswered ones are asked for again
  assert.deepEqual(ask(), [2, 3, 4, 5].map(id));
  now = 1e12 + 3600000;  // link 0 has ended
  assert.equal(links.get(id(0)), null);
  assert.deepEqual(new CloudLinks(store, 'k', () => now).list().map((l) => l.path), [files[1].file.path]);
  now += 1000000;
  assert.deepEqual(links.list(), []);
  assert.equal(store.getItem('k'), null, 'nothing ended stays in storage');

  store.setItem('k', JSON.stringify([{ ...files[0].file, fileId: id(1), url: 'https://b/0', manifest: 'https://b/m', expires: now + 1e6 }]));
  assert.deepEqual(new CloudLinks(store, 'k', () => now).list(), [], 'a record whose id is not its root\'s is dropped');
});

// A bucket behind read links: the object at "https://b/o", its piece list at "https://b/m".
function bucket(content, hashes, { ranges = true, status = 0, tamper = -1, manifest } = {}) {
  const seen = [];
  const fetchFn = async (url, opts = {}) => {
    const range = opts.headers && opts.headers.Range;
    seen.push([url, range || '']);
    if (status) return new Response('denied', { status });
    if (url === 'https://b/m') return new Response(JSON.stringify({ hashes: manifest || hashes, pieceSize: 1048576 }), { status: 200 });
    let body = content.slice();
    if (tamper >= 0) body[tamper] ^= 1;
    let code = 200;
    const m = /^bytes=(\d+)-(\d+)$/.exec(range || '');
    if (m && ranges) { body = body.slice(Number(m[1]), Number(m[2]) + 1); code = 206; }
    let at = 0;
    // Chunks of 100,000 bytes: piece borders fall inside them.
    const stream = new ReadableStream({
      pull(c) {
        if (at >= body.length) { c.close(); return; }
        c.enqueue(body.slice(at, at + 100000));
        at += 100000;
      },
    });
    return new Response(stream, { status: code });
  };
  return { fetchFn, seen };
}

test('a download through read links checks every piece, whether the service honours ranges or not', async () => {
  const { content, hashes, entry } = await fileOf(3 * 1048576 + 777);
  const run = async (opts, link = { url: 'https://b/o', manifest: 'https://b/m', expires: Date.now() + 60000 }) => {
    const b = bucket(content, hashes, opts);
    const parts = [];
    let closed = false;
    const d = new CloudDownload({
      entry, link, fetchFn: b.fetchFn,
      sink: { write: (x) => { parts.push(x); }, close: () => { closed = true; }, abort: () => {} },
    });
    try {
      await d.run();
      assert.ok(closed);
      return { data: Buffer.concat(parts), seen: b.seen };
    } catch (e) {
      assert.ok(!closed, 'a failed download is never saved');
      return { error: e.code, seen: b.seen };
    }
  };
  const ranged = await run({});
  assert.ok(Buffer.from(content).equals(ranged.data));
  assert.deepEqual(ranged.seen, [['https://b/m', ''], ...[0, 1, 2, 3].map((i) => ['https://b/o', rangeHeader(i * 1048576, i < 3 ? 1048576 : 777)])]);
  const whole = await run({ ranges: false });
  assert.ok(Buffer.from(content).equals(whole.data));
  assert.equal(whole.seen.length, 2, 'a service that ignores ranges gives the whole object once');
  for (const [name, opts, code] of [
    ['a link that ended', { status: 403 }, 'cloud-expired'],
    ['another failure', { status: 500 }, 'cloud-failed'],
    ['a changed byte in piece 2', { tamper: 2 * 1048576 + 5 }, 'cloud-mismatch'],
    ['a piece list of another file', { manifest: [hashes[1], hashes[0], hashes[2], hashes[3]] }, 'cloud-mismatch'],
    ['a piece list short of a hash', { manifest: hashes.slice(0, 3) }, 'cloud-mismatch'],
  ]) assert.equal((await run(opts)).error, code, name);
  const late = await run({}, { url: 'https://b/o', manifest: 'https://b/m', expires: Date.now() - 1 });
  assert.equal(late.error, 'cloud-expired');
  assert.equal(late.seen.length, 0, 'an ended link is not used');
});

// A browser connection as far as a Peer judges its route: the stats answer the given
// reports one look after another (the last one from then on), as the browser's view
// of the selected pair fills in after the state already says "connected".
class FakeConnection {
  constructor() {
    this.connectionState = 'new';
    this.remoteDescription = null;
    this.reports = [];
    this.looks = 0;
    FakeConnection.last = this;
  }
  createDataChannel() { return {}; }
  async getStats() { return this.reports[Math.min(this.looks++, this.reports.length - 1)]; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate() {}
  close() {}
}

// Stats naming a selected pair of the given local and remote candidate types (null:
// no pair selected yet); remote is "type" or "type address:port".
function pairStats(local, remote) {
  const m = new Map();
  m.set('T', { type: 'transport', selectedCandidatePairId: local ? 'P' : undefined });
  if (!local) return m;
  const [type, at] = remote.split(' ');
  const [address, port] = at ? at.split(':') : [undefined, 9];
  m.set('P', { type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R', nominated: true, state: 'succeeded' });
  m.set('L', { type: 'local-candidate', candidateType: local, address: '127.0.0.1', port: 40000 });
  m.set('R', { type: 'remote-candidate', candidateType: type, address, port: Number(port) });
  return m;
}

test('the page shows the route of a connection once its stats tell it, also when they lag behind the state', async () => {
  const relayCandidate = 'candidate:2 1 UDP 505414655 127.0.0.1 5000 typ relay raddr 127.0.0.1 rport 6000';
  globalThis.RTCPeerConnection = FakeConnection;
  try {
    for (const [name, reports, later, want] of [
      ['no pair selected yet when the state says connected', [pairStats(null), pairStats('host', 'relay')], null, 'relay'],
      ['the member\'s relay first known from a check, its type corrected later', [pairStats('host', 'prflx'), pairStats('host', 'relay')], null, 'relay'],
      ['a check from the member\'s relay, then its candidate', [pairStats('host', 'prflx 127.0.0.1:5000')], relayCandidate, 'relay'],
      ['the page\'s own relay candidate', [pairStats('relay', 'host')], null, 'relay'],
      ['host candidates on both sides', [pairStats(null), pairStats('host', 'host')], null, 'direct'],
    ]) {
      const routes = [];
      const room = { flags: {}, iceServers: [], signal() {}, relayServers: async () => [] };
      const peer = new Peer(room, { id: 'm', name: 'Mei' }, false, { route: (p) => routes.push(p.route), closed() {} });
      peer.start();
      const pc = FakeConnection.last;
      pc.reports = reports;
      peer.onSignal({ client: 'trelm-sync', kind: 'description', description: { type: 'answer', sdp: 'v=0\r\n' } });
      await peer.signals;
      pc.connectionState = 'connected';
      pc.onconnectionstatechange();
      if (later) {
        await new Promise((r) => setTimeout(r, 20));
        peer.onSignal({ client: 'trelm-sync', kind: 'candidate', candidate: { candidate: later, sdpMid: '0' } });
      }
      for (let i = 0; i < 100 && peer.route !== want; i++) await new Promise((r) => setTimeout(r, 50));
      peer.close();
      assert.equal(peer.route, want, name + ' (routes shown: ' + routes.join(', ') + ')');
      assert.equal(routes.at(-1), want, name + ': the page was told');
    }
  } finally {
    delete globalThis.RTCPeerConnection;
  }
});

let failed = 0;
for (const [name, fn] of cases) {
  try { await fn(); console.log('ok   ' + name); } catch (e) { failed++; console.log('FAIL ' + name + '\n' + (e.stack || e)); }
}
process.exit(failed ? 1 : 0);
