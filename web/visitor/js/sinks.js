// Where a download's bytes go, in order. Every sink has write(data) (may wait: that
// is the download's back-pressure), close() (the file is complete: save it) and
// abort(reason).
//
// MemorySink keeps the file and saves it as a Blob: for files up to 256 MiB.
// StreamSink hands the bytes to the page's service worker, which answers a download
// request with them as a stream, so the browser writes the file to disk as it comes.
// FileSink writes through the File System Access API (a file the visitor picked).

export const STREAM_ABOVE = 268435456;  // 256 MiB

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export class MemorySink {
  constructor(name, type) { this.name = name; this.type = type || 'application/octet-stream'; this.parts = []; }
  write(data) { this.parts.push(data); }
  close() {
    const blob = new Blob(this.parts, { type: this.type });
    this.parts = [];
    saveBlob(blob, this.name);
  }
  abort() { this.parts = []; }
}

export class FileSink {
  // handle: from showSaveFilePicker, asked for in the click that started the download.
  constructor(handle) { this.handle = handle; this.writable = null; }
  async write(data) {
    if (!this.writable) this.writable = await this.handle.createWritable();
    await this.writable.write(data);
  }
  async close() {
    if (!this.writable) this.writable = await this.handle.createWritable();
    await this.writable.close();
  }
  async abort() { if (this.writable) await this.writable.abort().catch(() => {}); }
}

const QUEUE_MAX = 8388608;  // bytes handed over but not yet taken by the worker
let registration = null;

// Registers the page's service worker; resolves true once it is active.
export async function prepareStreaming() {
  if (!('serviceWorker' in navigator)) return false;
  try {
    registration = await navigator.serviceWorker.register('/veltrane/sw.js', { scope: '/veltrane/' });
    const w = registration.active || registration.waiting || registration.installing;
    if (w && w.state !== 'activated') {
      await new Promise((resolve) => {
        w.addEventListener('statechange', () => { if (w.state === 'activated') resolve(); });
        setTimeout(resolve, 5000);
      });
    }
    return !!registration.active;
  } catch {
    return false;
  }
}

export function streamingReady() { return !!(registration && registration.active); }

function randomId() {
  const b = crypto.getRandomValues(new Uint8Array(12));
  return [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
}

export class StreamSink {
  constructor(name, size) {
    this.queue = [];
    this.queued = 0;
    this.ended = false;
    this.waiters = [];
    this.want = 0;               // chunks the worker has asked for and not received
    const ch = new MessageChannel();
    this.port = ch.port1;
    this.port.onmessage = (e) => this.onWorker(e.data);
    const id = randomId();
    this.url = '/veltrane/dl/' + id + '/' + encodeURIComponent(name);
    registration.active.postMessage({ type: 'download', id, name, size, port: ch.port2 }, [ch.port2]);
    // The worker lives as long as it is spoken to.
    this.keepalive = setInterval(() => { if (registration.active) registration.active.postMessage({ type: 'keepalive' }); }, 10000);
  }

  // Once the worker knows the download: a frame of the page's own origin makes the
  // request, the worker answers it with the stream, and the browser saves it.
  openFrame() {
    if (this.frame) return;
    this.frame = document.createElement('iframe');
    this.frame.hidden = true;
    this.frame.src = this.url;
    document.body.append(this.frame);
  }

  onWorker(m) {
    if (m && m.type === 'ready') this.openFrame();
    else if (m && m.type === 'pull') { this.want++; this.pump(); }
    else if (m && m.type === 'cancelled') { this.cancelled = true; this.release(); this.cleanup(); }
  }

  pump() {
    while (this.want > 0 && this.queue.length) {
      const data = this.queue.shift();
      this.queued -= data.byteLength;
      this.want--;
      this.port.postMessage({ type: 'data', data }, [data.buffer]);
    }
    if (this.want > 0 && this.ended) { this.port.postMessage({ type: 'end' }); this.want = 0; this.cleanup(); }
    this.release();
  }

  release() {
    if (this.queued >= QUEUE_MAX && !this.cancelled) return;
    const w = this.waiters;
    this.waiters = [];
    for (const r of w) r();
  }

  async write(data) {
    if (this.cancelled) throw new Error('the download was cancelled in the browser');
    // A piece may share its buffer with nothing else: it is handed over whole.
    const own = data.byteOffset === 0 && data.byteLength === data.buffer.byteLength ? data : data.slice();
    this.queue.push(own);
    this.queued += own.byteLength;
    this.pump();
    while (this.queued >= QUEUE_MAX && !this.cancelled) await new Promise((r) => this.waiters.push(r));
  }

  // Resolves once the worker has been told that the file is complete.
  async close() {
    if (this.cancelled) throw new Error('the download was cancelled in the browser');
    const sent = new Promise((r) => { this.onEnd = r; });
    this.ended = true;
    this.pump();
    await sent;
  }

  abort() {
    this.port.postMessage({ type: 'abort' });
    this.queue = [];
    this.cleanup();
  }

  cleanup() {
    clearInterval(this.keepalive);
    if (this.onEnd) this.onEnd();
    setTimeout(() => { if (this.frame) this.frame.remove(); }, 60000);
  }
}
