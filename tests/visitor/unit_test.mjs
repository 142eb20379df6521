// The visitor page's own logic under node: content hashing, the bulk framing, and a
// download from members of which one sends wrong bytes.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import * as pcp from '../../web/visitor/js/pcp.js';
import { PieceAssembler, framePiece } from '../../web/visitor/js/bulk.js';
import { Download } from '../../web/visitor/js/swarm.js';
import { compareVersions } from '../../web/visitor/js/catalog.js';
import * as msg from '../../web/visitor/js/messages.js';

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

let failed = 0;
for (const [name, fn] of cases) {
  try { await fn(); console.log('ok   ' + name); } catch (e) { failed++; console.log('FAIL ' + name + '\n' + (e.stack || e)); }
}
process.exit(failed ? 1 : 0);
