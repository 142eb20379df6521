// Both sides of the piece protocol for the page. Requesting: piece lists and pieces
// from one member, each with its time limit. Serving: the piece lists and pieces of
// files the visitor offers (an upload to a folder with access "edit"), read from the
// picked file one piece at a time.

import * as msg from './messages.js';
import { PieceAssembler, framePiece } from './bulk.js';
import { pieceRange } from './pcp.js';

const MANIFEST_WAIT_MS = 20000;
const PIECE_WAIT_MS = 30000;

export class Transfers {
  constructor() {
    this.nextId = 0;
    this.assemblers = new Map();   // peer id -> PieceAssembler
    this.manifests = new Map();    // peer id + "\0" + file id -> [resolve]
    this.offered = new Map();      // file id -> { blob, hashes, entry }
    this.sending = new Map();      // peer id -> promise of the piece being sent
  }

  assembler(peer) {
    let a = this.assemblers.get(peer.id);
    if (!a) { a = new PieceAssembler(); this.assemblers.set(peer.id, a); }
    return a;
  }

  onBulk(peer, data) { this.assembler(peer).onMessage(data); }

  onControl(peer, m) {
    switch (m.t) {
      case 'manifest': {
        const d = msg.decodeManifest(m);
        if (!d) return;
        const waits = this.manifests.get(peer.id + '\0' + d.fileId);
        if (waits) for (const w of waits) w(d.hashes);
        break;
      }
      case 'piece-reject': {
        const d = msg.decodePieceReject(m);
        if (!d) return;
        const w = this.assembler(peer).waits.get(d.requestId);
        if (w) { this.assembler(peer).forget(d.requestId); w.done(null, 'refused: ' + d.reason); }
        break;
      }
      case 'manifest-request': {
        const id = msg.decodeFileIdMsg(m);
        const o = id && this.offered.get(id);
        if (o) this.trySend(peer, msg.manifest(id, o.hashes));
        break;
      }
      case 'have-request': {
        const id = msg.decodeFileIdMsg(m);
        if (id && this.offered.has(id)) this.trySend(peer, msg.haveAll(id));
        break;
      }
      case 'piece-request': {
        const d = msg.decodePieceRequest(m);
        if (d) this.serve(peer, d);
        break;
      }
      default:
        break;
    }
  }

  trySend(peer, obj) {
    try { peer.sendControl(obj); } catch { /* a lost member shows up as gone */ }
  }

  peerGone(peer) {
    const a = this.assemblers.get(peer.id);
    this.assemblers.delete(peer.id);
    this.sending.delete(peer.id);
    if (a) a.failAll('the device left');
  }

  // The piece list of file id from one member (not yet checked against a root).
  requestManifest(peer, fileId) {
    const key = peer.id + '\0' + fileId;
    return new Promise((resolve, reject) => {
      let timer = 0;
      const done = (hashes) => { cleanup(); resolve(hashes); };
      const cleanup = () => {
        clearTimeout(timer);
        const list = (this.manifests.get(key) || []).filter((w) => w !== done);
        if (list.length) this.manifests.set(key, list); else this.manifests.delete(key);
      };
      this.manifests.set(key, [...(this.manifests.get(key) || []), done]);
      timer = setTimeout(() => { cleanup(); reject(new Error('no piece list in time')); }, MANIFEST_WAIT_MS);
      try { peer.sendControl(msg.manifestRequest(fileId)); } catch (e) { cleanup(); reject(e); }
    });
  }

  // Piece index of file id from one member (not yet checked against its hash).
  requestPiece(peer, fileId, index) {
    this.nextId = (this.nextId + 1) >>> 0;
    if (this.nextId === 0) this.nextId = 1;
    const id = this.nextId;
    const a = this.assembler(peer);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        a.forget(id);
        this.trySend(peer, msg.pieceCancel(id));
        reject(new Error('piece timed out'));
      }, PIECE_WAIT_MS);
      a.expect(id, (data, err) => {
        clearTimeout(timer);
        if (err) reject(new Error(err)); else resolve(data);
      });
      try {
        peer.sendControl(msg.pieceRequest(fileId, index, id));
      } catch (e) {
        clearTimeout(timer);
        a.forget(id);
        reject(e);
      }
    });
  }

  // Offers a picked file: its pieces are served to members that ask for them.
  offer(fileId, blob, hashes, entry) { this.offered.set(fileId, { blob, hashes, entry }); }
  withdraw(fileId) { this.offered.delete(fileId); }

  // One piece at a time per member, so that the chunks of two pieces never mix.
  serve(peer, req) {
    const o = this.offered.get(req.fileId);
    const count = o ? o.hashes.length : 0;
    if (!o || req.index < 0 || req.index >= count) {
      this.trySend(peer, msg.pieceReject(req.requestId, 'unavailable'));
      return;
    }
    const prev = this.sending.get(peer.id) || Promise.resolve();
    const next = prev.then(async () => {
      const [start, end] = pieceRange(req.index, o.entry.size, o.entry.pieceSize);
      const data = new Uint8Array(await o.blob.slice(start, end).arrayBuffer());
      for (const m of framePiece(req.requestId, data)) await peer.sendBulk(m);
    }).catch(() => { /* the requester's wait runs out */ });
    this.sending.set(peer.id, next);
  }
}
