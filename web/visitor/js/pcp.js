// Content hashing as the program does it: piece sizes, piece hashes in unpadded
// URL-safe base64, the root over a piece list and the file id derived from it.
// Pure functions over Web Crypto; they run in the page, the service worker and node.

const MiB = 1048576;
const STEP = 65536;

// Pieces are at least 1 MiB and a multiple of 64 KiB, and no file has more than 2048.
export function pieceSize(size) {
  const c = Math.ceil(size / 2048);
  return Math.max(Math.ceil(c / STEP) * STEP, MiB);
}

// An empty file still has one (empty) piece.
export function pieceCount(size, psize) {
  return size > 0 ? Math.ceil(size / psize) : 1;
}

// Byte range [start, end) of piece i.
export function pieceRange(i, size, psize) {
  const start = i * psize;
  return [start, Math.min(start + psize, size)];
}

export function encode(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// 32 bytes, or null for anything that is not a 43-character unpadded URL-safe digest.
export function decode(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(text)) return null;
  const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '=');
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out.length === 32 ? out : null;
}

async function sha256(data) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', data));
}

export async function pieceHash(data) {
  return encode(await sha256(data));
}

// The root over a piece list, or null when a hash does not decode.
export async function root(hashes) {
  const all = new Uint8Array(hashes.length * 32);
  for (let i = 0; i < hashes.length; i++) {
    const d = decode(hashes[i]);
    if (!d) return null;
    all.set(d, i * 32);
  }
  return encode(await sha256(all));
}

// "s" and 40 hexadecimal digits of the root; "" when the root does not decode.
export function fileId(rootText) {
  const d = decode(rootText);
  if (!d) return '';
  let hex = 's';
  for (let i = 0; i < 20; i++) hex += d[i].toString(16).padStart(2, '0');
  return hex;
}

// Whether a piece list belongs to an entry: as many hashes as the entry has pieces,
// and their root is the entry's.
export async function manifestMatches(hashes, entry) {
  if (!Array.isArray(hashes) || hashes.length !== pieceCount(entry.size, entry.pieceSize)) return false;
  return (await root(hashes)) === entry.root;
}

// Whether data is piece i of a verified piece list: its length and its hash.
export async function pieceMatches(data, i, hashes, entry) {
  const [start, end] = pieceRange(i, entry.size, entry.pieceSize);
  if (data.byteLength !== end - start) return false;
  return (await pieceHash(data)) === hashes[i];
}
