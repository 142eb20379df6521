// The visitor page's service worker: it answers "/veltrane/dl/<id>/<name>" with a
// stream fed by the page, so that a large download goes to disk as it arrives
// instead of being held in memory. The page announces each download (id, name,
// size and a message port) and waits for the worker's "ready" before its frame asks
// for it; the stream pulls one
// chunk at a time from the page, which is the download's back-pressure.
'use strict';

const downloads = new Map();  // id -> { name, size, port }

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

self.addEventListener('message', (e) => {
  const m = e.data;
  if (!m || m.type !== 'download' || typeof m.id !== 'string' || !m.port) return;
  downloads.set(m.id, { name: String(m.name || 'download'), size: Number(m.size) || 0, port: m.port });
  // Unclaimed after a minute: forgotten.
  setTimeout(() => downloads.delete(m.id), 60000);
  // The page asks for the download only now: a request that came before this message
  // would find nothing and go to the origin.
  m.port.postMessage({ type: 'ready' });
});

// RFC 6266 filename*: percent-encoded UTF-8; a plain ASCII fall-back without quotes or controls.
function disposition(name) {
  const ascii = name.replace(/[^\x20-\x7e]|["\\%;]/g, '_');
  return 'attachment; filename="' + ascii + '"; filename*=UTF-8\'\'' + encodeURIComponent(name);
}

self.addEventListener('fetch', (e) => {
  const url = new URL(e.request.url);
  const m = /^\/veltrane\/dl\/([0-9a-f]{24})\//.exec(url.pathname);
  if (!m || url.origin !== self.location.origin) return;
  const d = downloads.get(m[1]);
  if (!d) return;  // the origin answers 404
  downloads.delete(m[1]);
  const port = d.port;
  const stream = new ReadableStream({
    start(controller) {
      port.onmessage = (ev) => {
        const msg = ev.data || {};
        if (msg.type === 'data') controller.enqueue(msg.data);
        else if (msg.type === 'end') controller.close();
        else if (msg.type === 'abort') controller.error(new Error('download failed'));
      };
    },
    pull() { port.postMessage({ type: 'pull' }); },
    cancel() { port.postMessage({ type: 'cancelled' }); },
  }, { highWaterMark: 4 });
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': disposition(d.name),
    'X-Content-Type-Options': 'nosniff',
  };
  if (d.size > 0) headers['Content-Length'] = String(d.size);
  e.respondWith(new Response(stream, { headers }));
});
