// Downloading one file from every member that holds it: the piece list from one
// member, checked against the entry's root; then the pieces, requests spread over
// the members with a few in flight per member, each piece checked against its hash.
// A wrong piece is dropped and fetched from another member; a member that sends
// wrong data repeatedly, refuses, or leaves is not asked again. Pieces reach the
// sink in order; requests run at most a window ahead of what the sink has taken,
// so memory stays bounded whatever the file's size.

import { fileId as fileIdOf, manifestMatches, pieceCount, pieceMatches } from './pcp.js';

const PER_MEMBER = 4;       // pieces in flight per member
const WINDOW = 32;          // pieces requested ahead of the sink
const STRIKES = 3;          // wrong pieces after which a member is not asked again
const MAX_TRIES = 8;        // failed attempts of one piece before the download fails
const NO_SOURCE_WAIT_MS = 30000;

export class DownloadError extends Error {
  constructor(code, detail) { super(code + (detail ? ': ' + detail : '')); this.code = code; }
}

export class Download {
  // entry: the file's entry; sources(): the members holding it now; sink: { write(data), close(), abort() };
  // transfers: the page's Transfers; progress({ done, total, rate }) after every piece.
  // noSourceWaitMs: how long to wait for a member that holds the file (30 s).
  constructor({ entry, sources, sink, transfers, progress, noSourceWaitMs }) {
    this.entry = entry;
    this.fileId = fileIdOf(entry.root);
    this.sources = sources;
    this.sink = sink;
    this.transfers = transfers;
    this.progress = progress || (() => {});
    this.count = pieceCount(entry.size, entry.pieceSize);
    this.noSourceWait = noSourceWaitMs === undefined ? NO_SOURCE_WAIT_MS : noSourceWaitMs;
    this.cancelled = false;
    this.rejected = new Set();      // peer ids not to ask again
    this.strikes = new Map();       // peer id -> wrong pieces
    this.stats = { wrong: 0, retried: 0, perMember: new Map() };
  }

  cancel() {
    this.cancelled = true;
    this.notify();
  }

  // Wakes the scheduler; a wake-up while it is busy is kept for its next sleep.
  notify() {
    this.kicked = true;
    const f = this.wakeFn;
    this.wakeFn = null;
    if (f) f();
  }

  usable() {
    return this.sources().filter((p) => !this.rejected.has(p.id) && !p.closed);
  }

  async run() {
    try {
      const hashes = await this.manifest();
      await this.pieces(hashes);
      if (this.cancelled) throw new DownloadError('cancelled');
      await this.sink.close();
    } catch (e) {
      await Promise.resolve(this.sink.abort(e)).catch(() => {});
      throw e instanceof DownloadError ? e : new DownloadError('failed', e && e.message);
    }
  }

  async manifest() {
    const tried = new Set();
    const until = Date.now() + this.noSourceWait;
    for (;;) {
      if (this.cancelled) throw new DownloadError('cancelled');
      const peer = this.usable().find((p) => !tried.has(p.id));
      if (!peer) {
        if (Date.now() > until) throw new DownloadError('no-source');
        await this.sleep(500);
        tried.clear();
        continue;
      }
      tried.add(peer.id);
      try {
        const hashes = await this.transfers.requestManifest(peer, this.fileId);
        if (await manifestMatches(hashes, this.entry)) return hashes;
        this.rejected.add(peer.id);  // a list that does not give the root
      } catch { /* the next member */ }
    }
  }

  async sleep(ms) {
    if (!this.kicked) {
      await new Promise((r) => {
        const t = setTimeout(r, ms);
        this.wakeFn = () => { clearTimeout(t); r(); };
      });
    }
    this.wakeFn = null;
    this.kicked = false;
  }

  async pieces(hashes) {
    const pending = [];                 // piece numbers not yet fetched, ascending
    for (let i = 0; i < this.count; i++) pending.push(i);
    const tries = new Array(this.count).fill(0);
    const badFrom = new Map();          // piece -> peer ids that sent it wrong
    const ready = new Map();            // verified pieces waiting for their turn
    const inflight = new Map();         // peer id -> count
    let next = 0;                       // the next piece the sink takes
    let writing = Promise.resolve();
    let lastSource = Date.now();
    let failure = null;
    const t0 = Date.now();
    let done = 0;

    const flush = () => {
      while (ready.has(next)) {
        const data = ready.get(next);
        ready.delete(next);
        next++;
        writing = writing.then(() => this.sink.write(data));
      }
    };
    const requeue = (i) => {
      let k = 0;
      while (k < pending.length && pending[k] < i) k++;
      pending.splice(k, 0, i);
    };

    const fetchOne = async (peer, i) => {
      inflight.set(peer.id, (inflight.get(peer.id) || 0) + 1);
      try {
        const data = await this.transfers.requestPiece(peer, this.fileId, i);
        if (await pieceMatches(data, i, hashes, this.entry)) {
          ready.set(i, data);
          done += data.byteLength;
          this.stats.perMember.set(peer.id, (this.stats.perMember.get(peer.id) || 0) + 1);
          flush();
          this.progress({ done, total: this.entry.size, elapsed: Date.now() - t0 });
          return;
        }
        // Wrong bytes: dropped, and this member is not asked for this piece again.
        this.stats.wrong++;
        if (!badFrom.has(i)) badFrom.set(i, new Set());
        badFrom.get(i).add(peer.id);
        const s = (this.strikes.get(peer.id) || 0) + 1;
        this.strikes.set(peer.id, s);
        if (s >= STRIKES) this.rejected.add(peer.id);
      } catch (e) {
        // A refusal ends this member's part in the download; a time-out or a lost
        // member only this attempt.
        if (/^refused: /.test(e.message) || e.message === 'the device left') this.rejected.add(peer.id);
      } finally {
        inflight.set(peer.id, inflight.get(peer.id) - 1);
        this.notify();
      }
      this.stats.retried++;
      if (++tries[i] >= MAX_TRIES) failure = new DownloadError('failed', 'piece ' + i);
      requeue(i);
    };

    while (next < this.count) {
      if (this.cancelled || failure) break;
      const peers = this.usable();
      if (peers.length) lastSource = Date.now();
      else if (Date.now() - lastSource > this.noSourceWait) throw new DownloadError('no-source');
      let started = false;
      for (const peer of peers) {
        while ((inflight.get(peer.id) || 0) < PER_MEMBER) {
          // The first pending piece in the window that this member did not send wrong.
          const k = pending.findIndex((i) => !(badFrom.get(i) && badFrom.get(i).has(peer.id)));
          if (k < 0 || pending[k] >= next + WINDOW) break;
          const i = pending.splice(k, 1)[0];
          fetchOne(peer, i);
          started = true;
        }
      }
      // Pieces that only members who sent them wrong could give: try those members again.
      if (!started && peers.length && pending.length && [...inflight.values()].every((n) => n === 0)) {
        for (const i of pending) badFrom.delete(i);
        continue;
      }
      if (!started) await this.sleep(1000);
      await writing;  // the sink's pace holds the window back
    }
    await writing;
    if (failure) throw failure;
  }
}
