// The bulk channel's piece framing: a text marker {"t":"piece","requestId","size"}
// ahead of a piece, binary chunks of a 4-byte big-endian request id and at most
// 64 KiB of data, and {"t":"piece-end","requestId"} after them.
//
// PieceAssembler is one member's receiving side: it collects the chunks of the
// pieces this page asked that member for. It never checks content; the caller
// checks every completed piece against its hash.

export const CHUNK = 65536;
const MAX_PIECE = 1073741824;  // 1 GiB: a receiver never reserves more for one piece

export class PieceAssembler {
  constructor() {
    this.waits = new Map();  // request id -> {size, buf, got, done}
  }

  // done(data, error) is called once: the piece's bytes, or an error text.
  expect(requestId, done) {
    this.waits.set(requestId, { size: -1, buf: null, got: 0, done });
  }

  // Forgets a request (timed out, cancelled); its late data is ignored.
  forget(requestId) { this.waits.delete(requestId); }

  // Every waiting request ends with the error (the member left).
  failAll(error) {
    const all = [...this.waits.values()];
    this.waits.clear();
    for (const w of all) w.done(null, error);
  }

  // One bulk message: a string (marker) or an ArrayBuffer (chunk). Anything
  // that does not fit a waiting request is ignored.
  onMessage(data) {
    if (typeof data === 'string') this.onMarker(data);
    else this.onChunk(new Uint8Array(data));
  }

  onMarker(text) {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object') return;
    const w = this.waits.get(m.requestId);
    if (!w) return;
    if (m.t === 'piece') {
      const size = m.size === undefined ? 0 : m.size;
      if (!Number.isSafeInteger(size) || size < 0 || size > MAX_PIECE) return;
      w.size = size;
      w.buf = new Uint8Array(size);
      w.got = 0;
    } else if (m.t === 'piece-end') {
      this.waits.delete(m.requestId);
      if (w.size < 0 || w.got !== w.size) w.done(null, 'piece arrived incomplete');
      else w.done(w.buf, null);
    }
  }

  onChunk(bytes) {
    if (bytes.length < 4) return;
    const id = ((bytes[0] << 24) >>> 0) + (bytes[1] << 16) + (bytes[2] << 8) + bytes[3];
    const w = this.waits.get(id);
    const n = bytes.length - 4;
    if (!w || w.size < 0 || w.got + n > w.size) return;
    w.buf.set(bytes.subarray(4), w.got);
    w.got += n;
  }
}

// The messages that carry one piece to a member, in order: marker, chunks, end marker.
export function* framePiece(requestId, data) {
  yield JSON.stringify(data.length ? { t: 'piece', requestId, size: data.length } : { t: 'piece', requestId });
  for (let at = 0; at < data.length; at += CHUNK) {
    const part = data.subarray(at, Math.min(at + CHUNK, data.length));
    const out = new Uint8Array(4 + part.length);
    new DataView(out.buffer).setUint32(0, requestId >>> 0);
    out.set(part, 4);
    yield out;
  }
  yield JSON.stringify({ t: 'piece-end', requestId });
}
