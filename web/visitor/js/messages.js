// The peer protocol's control messages as the page speaks them: the hello, the sync
// messages of a web member and the piece protocol. Decoders keep the receiver's
// limits; a message that breaks one yields null and is ignored as a whole.

export const CONTROL_SEND_MAX = 245760;     // 240 KiB
export const CONTROL_RECEIVE_MAX = 524288;  // 512 KiB
const MAX_FOLDERS = 64;
const MAX_ID = 64;
const MAX_HASHES = 2048;

export const CAPS = ['files', 'sync/1'];

export function hello() {
  return { t: 'hello', protocol: 'pcp', v: 1, app: 'trelm-web', caps: CAPS };
}

// A web member holds no folders of its own unless it offers a file (access "edit").
export function folders(device, deviceName, list) {
  return { t: 'sync-folders', device, deviceName, folders: list, web: true };
}

export function indexRequest(folderId, since) {
  return { t: 'sync-index-request', folderId, since };
}

export function indexPage(folderId, entries, seq, more) {
  return { t: 'sync-index', folderId, entries, seq, more };
}

export function manifestRequest(fileId) { return { t: 'manifest-request', fileId }; }
export function manifest(fileId, hashes) { return { t: 'manifest', fileId, hashes }; }
export function pieceRequest(fileId, index, requestId) {
  return { t: 'piece-request', fileId, index, requestId };
}
export function pieceCancel(requestId) { return { requestId, t: 'piece-cancel' }; }
export function pieceReject(requestId, reason) { return { t: 'piece-reject', requestId, reason }; }
export function haveAll(fileId) { return { all: true, fileId, t: 'have' }; }

const isId = (s) => typeof s === 'string' && s.length > 0 && new TextEncoder().encode(s).length <= MAX_ID;
const isU32 = (n) => Number.isInteger(n) && n >= 0 && n <= 0xffffffff;
const isU64 = (n) => Number.isInteger(n) && n >= 0;

// One control message: an object with a string "t", or null.
export function parseControl(text) {
  if (typeof text !== 'string' || text.length > CONTROL_RECEIVE_MAX) return null;
  let m;
  try { m = JSON.parse(text); } catch { return null; }
  if (!m || typeof m !== 'object' || Array.isArray(m) || typeof m.t !== 'string') return null;
  return m;
}

export function decodeHello(m) {
  if (m.protocol !== 'pcp') return null;
  const caps = m.caps == null ? [] : m.caps;
  if (!Array.isArray(caps) || caps.length > 32 || caps.some((c) => typeof c !== 'string')) return null;
  return { caps };
}

export function decodeFolders(m) {
  if (!isId(m.device) || !Array.isArray(m.folders) || m.folders.length > MAX_FOLDERS) return null;
  const out = [];
  for (const f of m.folders) {
    if (!f || !isId(f.folderId)) continue;  // a bad description is skipped alone
    out.push({
      id: f.folderId,
      name: typeof f.name === 'string' ? f.name : '',
      access: typeof f.access === 'string' ? f.access : '',
    });
  }
  return { device: m.device, deviceName: typeof m.deviceName === 'string' ? m.deviceName : '', folders: out };
}

// A path the program would accept: relative, "/"-separated, no empty, "." or ".." element.
export function cleanPath(p) {
  if (typeof p !== 'string' || p === '' || p.startsWith('/') || p.includes('\\') || p.includes('\0')) return false;
  return p.split('/').every((e) => e !== '' && e !== '.' && e !== '..');
}

// A live entry that describes content the page can fetch and check, or null.
export function decodeEntry(e) {
  if (!e || typeof e !== 'object' || e.deleted === true) return null;
  if (!cleanPath(e.path) || e.path.endsWith('.trelmsync-part')) return null;
  if (!Number.isSafeInteger(e.size) || e.size < 0) return null;
  if (typeof e.root !== 'string' || e.root.length !== 43) return null;
  if (!Number.isSafeInteger(e.pieceSize) || e.pieceSize < 1048576) return null;
  return {
    path: e.path, size: e.size, mtime: Number.isSafeInteger(e.mtime) ? e.mtime : 0,
    root: e.root, pieceSize: e.pieceSize,
    version: e.version && typeof e.version === 'object' ? e.version : {},
    by: typeof e.by === 'string' ? e.by : '',
  };
}

// A deletion: the path is gone on the sender.
export function decodeDeletion(e) {
  return e && e.deleted === true && cleanPath(e.path) ? e.path : null;
}

export function decodeIndex(m) {
  if (!isId(m.folderId) || !Array.isArray(m.entries) || !isU64(m.seq)) return null;
  return { folderId: m.folderId, entries: m.entries, seq: m.seq, more: m.more === true };
}

// A member did not take the version this page offered of path (content root).
export function decodeRefused(m) {
  if (!isId(m.folderId) || !cleanPath(m.path) || typeof m.root !== 'string' || typeof m.reason !== 'string') return null;
  return { folderId: m.folderId, path: m.path, root: m.root, reason: m.reason };
}

export function decodeIndexRequest(m) {
  if (!isId(m.folderId) || !isU64(m.since)) return null;
  return { folderId: m.folderId, since: m.since };
}

export function decodeChanged(m) {
  if (!isId(m.folderId) || !isU64(m.seq)) return null;
  return { folderId: m.folderId, seq: m.seq };
}

export function decodeManifest(m) {
  if (!isId(m.fileId) || !Array.isArray(m.hashes) || m.hashes.length > MAX_HASHES) return null;
  if (m.hashes.some((h) => typeof h !== 'string')) return null;
  return { fileId: m.fileId, hashes: m.hashes };
}

export function decodePieceReject(m) {
  if (!isU32(m.requestId)) return null;
  return { requestId: m.requestId, reason: typeof m.reason === 'string' ? m.reason.slice(0, 40) : '' };
}

export function decodePieceRequest(m) {
  if (!isId(m.fileId) || !Number.isSafeInteger(m.index) || !isU32(m.requestId)) return null;
  return { fileId: m.fileId, index: m.index, requestId: m.requestId };
}

export function decodeFileIdMsg(m) {
  return isId(m.fileId) ? m.fileId : null;
}

// Transfers through the storage bucket: read links of a member's stored files, and
// a write link into the mailbox for a file this page offers.
export const LINK_MAX = 4096;
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function cloudRequest(fileId) { return { fileId, t: 'cloud-request' }; }
export function cloudPutDone(fileId) { return { t: 'cloud-put-done', fileId }; }
export function cloudPutFailed(fileId) { return { t: 'cloud-put-failed', fileId }; }

// A link the page may fetch: https, or http to this machine (a bucket on loopback),
// with a host, no credentials and shorter than 4096 bytes.
export function validLink(text) {
  if (typeof text !== 'string' || text.length >= LINK_MAX) return false;
  let u;
  try { u = new URL(text); } catch { return false; }
  if (!u.hostname || u.username || u.password) return false;
  // Plain http only to this machine, and only for a page that this machine serves:
  // a public page is never pointed at the visitor's own computer.
  const here = typeof location === 'undefined' || LOOPBACK.has(location.hostname);
  return u.protocol === 'https:' || (u.protocol === 'http:' && here && LOOPBACK.has(u.hostname));
}

// A file id as the program makes them: "s" and 40 lower-case hexadecimal digits.
export const isFileId = (s) => typeof s === 'string' && /^s[0-9a-f]{40}$/.test(s);

export function decodeCloudSource(m) {
  if (!isFileId(m.fileId) || !validLink(m.url) || !validLink(m.manifest)) return null;
  if (!Number.isSafeInteger(m.expires) || m.expires <= 0) return null;
  return { fileId: m.fileId, url: m.url, manifest: m.manifest, expires: m.expires };
}

export function decodeCloudPut(m) {
  if (!isFileId(m.fileId) || !validLink(m.url)) return null;
  return { fileId: m.fileId, url: m.url };
}
