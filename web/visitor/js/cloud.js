// The storage bucket of the sharing computer, as the page uses it. Read links that a
// member hands out for its stored files ("cloud-source") are kept, in memory and in
// localStorage, so that the files stay downloadable while that computer is offline;
// a download through them checks the piece list against the root and every piece
// against its hash, as a download from members does. A member that waits for a file
// this page offers gives a write link into its mailbox ("cloud-put") instead.

import { fileId as fileIdOf, manifestMatches, pieceMatches, pieceRange } from './pcp.js';
import { cleanPath, validLink, isFileId } from './messages.js';
import { DownloadError } from './swarm.js';

export const MAX_FILES = 200;      // files whose links the page asks for and keeps
const IN_FLIGHT = 4;               // an engine answers a handful of requests at once and drops the rest
const ANSWER_MS = 15000;           // an engine answers within this, or has no copy to give
const RETRY_MS = 600000;           // an unanswered file is asked for again after this (the copy may come)
export const REFRESH_MS = 900000;  // a link with less left than this is asked for again
const MANIFEST_MAX = 1048576;

// What the page keeps of a file to list it without its member: where it is and what it is.
function describe(f) {
  return { folderId: f.folderId, folderName: f.folderName, path: f.path, size: f.size, root: f.root, pieceSize: f.pieceSize };
}

function validRecord(r, now) {
  return !!r && typeof r === 'object' && isFileId(r.fileId) && fileIdOf(r.root) === r.fileId &&
    typeof r.folderId === 'string' && r.folderId.length > 0 && r.folderId.length <= 64 &&
    typeof r.folderName === 'string' && cleanPath(r.path) &&
    Number.isSafeInteger(r.size) && r.size >= 0 && Number.isSafeInteger(r.pieceSize) && r.pieceSize >= 1048576 &&
    validLink(r.url) && validLink(r.manifest) && Number.isSafeInteger(r.expires) && r.expires > now;
}

// The read links of one page (one room or share code), by file id.
export class CloudLinks {
  // store: a Storage (localStorage) or null; key: the entry of this page in it.
  constructor(store, key, now = () => Date.now()) {
    this.store = store;
    this.key = key;
    this.now = now;
    this.links = new Map();  // file id -> { fileId, ...describe(file), url, manifest, expires }
    this.asked = new Map();  // file id -> { at, file, answered }
    let saved = [];
    try { saved = JSON.parse((store && store.getItem(key)) || '[]'); } catch { /* nothing kept */ }
    const now0 = now();
    if (Array.isArray(saved)) {
      for (const r of saved.slice(0, MAX_FILES)) {
        if (!validRecord(r, now0)) continue;
        this.links.set(r.fileId, { fileId: r.fileId, ...describe(r), url: r.url, manifest: r.manifest, expires: r.expires });
      }
    }
  }

  save() {
    if (!this.store) return;
    try {
      if (this.links.size) this.store.setItem(this.key, JSON.stringify([...this.links.values()]));
      else this.store.removeItem(this.key);
    } catch { /* storage full or refused: the links live in memory only */ }
  }

  prune() {
    const now = this.now();
    let gone = false;
    for (const [id, l] of this.links) if (l.expires <= now) { this.links.delete(id); gone = true; }
    if (gone) this.save();
  }

  // The link of a file that still holds, or null.
  get(fileId) {
    const l = this.links.get(fileId);
    return l && l.expires > this.now() ? l : null;
  }

  // Every link that still holds.
  list() {
    this.prune();
    return [...this.links.values()];
  }

  // Asks for the links the page lacks: listed is [{ file, peer }] in the page's order,
  // file { folderId, folderName, path, size, root, pieceSize }; send(peer, fileId) sends
  // the request. A file is asked for once, again when its link has less than 15
  // minutes left, and after 10 minutes when nobody answered.
  ask(listed, send) {
    const now = this.now();
    let inflight = 0;
    for (const a of this.asked.values()) if (!a.answered && now - a.at < ANSWER_MS) inflight++;
    if (this.asked.size > 4 * MAX_FILES) {
      for (const [id, a] of this.asked) if (a.answered || now - a.at >= RETRY_MS) this.asked.delete(id);
    }
    for (const { file, peer } of listed.slice(0, MAX_FILES)) {
      if (inflight >= IN_FLIGHT) break;
      const id = fileIdOf(file.root);
      const l = this.links.get(id);
      if (!id || (l && l.expires - now >= REFRESH_MS)) continue;
      const a = this.asked.get(id);
      if (a && !a.answered && now - a.at < RETRY_MS) continue;
      this.asked.set(id, { at: now, file: describe(file), answered: false });
      inflight++;
      send(peer, id);
    }
  }

  // An answer (decoded): taken only for a file this page asked for. True when kept.
  onSource(d) {
    const a = this.asked.get(d.fileId);
    const now = this.now();
    if (!a || a.answered || d.expires <= now) return false;
    a.answered = true;
    this.links.set(d.fileId, { fileId: d.fileId, ...a.file, url: d.url, manifest: d.manifest, expires: d.expires });
    if (this.links.size > MAX_FILES) {
      // The link that ends first makes room.
      let first = null;
      for (const l of this.links.values()) if (!first || l.expires < first.expires) first = l;
      this.links.delete(first.fileId);
    }
    this.save();
    return true;
  }
}

export function rangeHeader(offset, length) {
  return 'bytes=' + offset + '-' + (offset + length - 1);
}

function linkFailure(status) {
  // Presigned links that ended (or were refused) answer 403.
  return status === 403 ? new DownloadError('cloud-expired') : new DownloadError('cloud-failed', 'storage link answered ' + status);
}

// Reads an object through its link, one request per piece with a Range header. A
// service that ignores the range answers the whole object (200): the bytes before
// the offset are skipped and the same body is read on for the following pieces.
export class RangeReader {
  constructor(url, fetchFn, signal) {
    this.url = url;
    this.fetch = fetchFn;
    this.signal = signal;
    this.reader = null;
    this.left = null;  // bytes read from the body and not yet taken
    this.pos = 0;      // the object's offset of the next byte of the body
  }

  async read(offset, length) {
    if (length === 0) return new Uint8Array(0);
    if (!this.reader || this.pos !== offset) await this.open(offset, length);
    const data = await this.take(length);
    if (this.ranged) this.close();
    return data;
  }

  async open(offset, length) {
    this.close();
    const r = await this.fetch(this.url, {
      headers: { Range: rangeHeader(offset, length) }, signal: this.signal,
      cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer',
    });
    if (r.status !== 200 && r.status !== 206) {
      r.body && r.body.cancel().catch(() => {});
      throw linkFailure(r.status);
    }
    this.ranged = r.status === 206;
    this.reader = r.body.getReader();
    this.pos = this.ranged ? offset : 0;
    if (this.pos < offset) await this.take(offset - this.pos, true);
  }

  // The next n bytes of the body (skip: thrown away).
  async take(n, skip) {
    const out = skip ? null : new Uint8Array(n);
    let got = 0;
    while (got < n) {
      let chunk = this.left;
      this.left = null;
      if (!chunk) {
        const { done, value } = await this.reader.read();
        if (done) { this.close(); throw new DownloadError('cloud-failed', 'storage answered a short body'); }
        chunk = value;
      }
      const k = Math.min(n - got, chunk.length);
      if (out) out.set(chunk.subarray(0, k), got);
      got += k;
      if (k < chunk.length) this.left = chunk.subarray(k);
    }
    this.pos += n;
    return out;
  }

  close() {
    if (this.reader) this.reader.cancel().catch(() => {});
    this.reader = null;
    this.left = null;
  }
}

// A body as text, or an error when it is longer than max bytes.
async function readAtMost(body, max) {
  const reader = body.getReader();
  const parts = [];
  for (let n = 0; ;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.length;
    if (n > max) { reader.cancel().catch(() => {}); throw new Error('too large'); }
    parts.push(value);
  }
  return new Blob(parts).text();
}

// Downloads one file through its read links: the same interface as a download from
// members (run, cancel, stats).
export class CloudDownload {
  // entry: { size, root, pieceSize }; link: { url, manifest, expires }; sink and
  // progress as for Download; fetchFn: fetch.
  constructor({ entry, link, sink, progress, fetchFn }) {
    this.entry = entry;
    this.link = link;
    this.sink = sink;
    this.progress = progress || (() => {});
    this.fetch = fetchFn || ((u, o) => fetch(u, o));
    this.abort = new AbortController();
    this.cancelled = false;
    this.stats = { perMember: new Map(), wrong: 0, retried: 0 };
  }

  cancel() {
    this.cancelled = true;
    this.abort.abort();
  }

  async run() {
    const reader = new RangeReader(this.link.url, this.fetch, this.abort.signal);
    try {
      if (!(this.link.expires > Date.now())) throw new DownloadError('cloud-expired');
      const hashes = await this.manifest();
      const { size, pieceSize } = this.entry;
      let done = 0;
      for (let i = 0; i < hashes.length; i++) {
        const [start, end] = pieceRange(i, size, pieceSize);
        const data = await reader.read(start, end - start);
        if (!(await pieceMatches(data, i, hashes, this.entry))) throw new DownloadError('cloud-mismatch', 'piece ' + i);
        await this.sink.write(data);
        done += data.byteLength;
        this.progress({ done, total: size });
      }
      await this.sink.close();
    } catch (e) {
      reader.close();
      await Promise.resolve(this.sink.abort(e)).catch(() => {});
      if (this.cancelled) throw new DownloadError('cancelled');
      throw e instanceof DownloadError ? e : new DownloadError('cloud-failed', e && e.message);
    }
  }

  // The piece list from its link: one hash per piece, and their root is the entry's.
  async manifest() {
    const r = await this.fetch(this.link.manifest, { signal: this.abort.signal, cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' });
    if (r.status !== 200) {
      r.body && r.body.cancel().catch(() => {});
      throw linkFailure(r.status);
    }
    let list = null;
    try { list = JSON.parse(await readAtMost(r.body, MANIFEST_MAX)).hashes; } catch { /* not a piece list */ }
    if (!(await manifestMatches(list, this.entry))) throw new DownloadError('cloud-mismatch', 'piece list');
    return list;
  }
}

// Uploads a file this page offers into the mailbox through a write link; resolves
// true when the service took it. The link signs the length, which the browser sets
// from the blob. XMLHttpRequest, since fetch reports no upload progress.
export function putToMailbox(url, blob, progress) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('PUT', url);
    x.upload.onprogress = (e) => progress(e.loaded, blob.size);
    x.onload = () => resolve(x.status >= 200 && x.status < 300);
    x.onerror = x.onabort = x.ontimeout = () => resolve(false);
    // Without a type: the object keeps no content type of the visitor's file.
    x.send(blob.slice(0, blob.size));
  });
}
