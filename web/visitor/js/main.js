// The visitor page: joins the room named by the address ("/veltrane/<code>" for a
// room, "/veltrane/s/<code>" for a share link), lists the files the members share
// and downloads them. Every text from outside (names, paths, messages) reaches the
// page through textContent only. While the computer that shares the files is
// offline, files it stored in its bucket are downloaded through read links that it
// handed out while it was online.

import { RoomClient, testFlags } from './room.js';
import { Catalog } from './catalog.js';
import { Transfers } from './transfers.js';
import { Download } from './swarm.js';
import { MemorySink, StreamSink, FileSink, STREAM_ABOVE, prepareStreaming, streamingReady } from './sinks.js';
import { T, formatSize, formatDuration } from './strings.js';
import { offerFile } from './upload.js';
import { CloudLinks, CloudDownload, putToMailbox } from './cloud.js';
import * as msg from './messages.js';
import { fileId as fileIdOf } from './pcp.js';

const EMPTY_MS = 5000;      // an empty room for this long: nobody is online
const SILENT_MS = 20000;    // members present but none answered for this long
const MEMORY_MAX = 1073741824;
const PROGRESS_MS = 250;    // a download's row is redrawn at most this often
const LINKS_MS = 5000;      // how often the page looks for read links to ask for
const PUT_EVERY_MS = 600000;  // one mailbox upload per member and file in this time

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function randomText(n) {
  const b = crypto.getRandomValues(new Uint8Array(n));
  return btoa(String.fromCharCode(...b)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The tab keeps its identity across reloads, so a reload replaces its old membership.
function identity() {
  let id = sessionStorage.getItem('veltrane-visitor');
  if (!id) { id = randomText(12); sessionStorage.setItem('veltrane-visitor', id); }
  return id;
}

function localStore() {
  try { return window.localStorage; } catch { return null; }
}

function parseAddress() {
  const m = /^\/veltrane\/(s\/)?([a-z0-9]{8,34})\/?$/.exec(location.pathname);
  if (!m) return null;
  return { share: !!m[1], code: m[2] };
}

class Page {
  constructor(addr) {
    this.addr = addr;
    this.flags = testFlags(location.search, location.hostname);
    const device = identity();
    this.self = { device, deviceName: '網頁訪客' };
    this.transfers = new Transfers();
    this.catalog = new Catalog(this.self, () => this.scheduleRender());
    this.rows = new Map();        // folder id + "\0" + path -> row
    this.downloads = new Map();   // same key -> { download, ... }
    this.phase = 'connecting';
    this.others = 0;
    this.readyPeers = new Set();
    this.offline = false;         // nobody answers: files come from the read links
    this.cloud = new CloudLinks(localStore(), 'veltrane-cloud-' + addr.code);
    this.puts = new Map();        // member id + "\0" + file id -> when it was last uploaded
    this.room = new RoomClient({
      code: addr.code, name: '網頁訪客', key: 'web-' + device, flags: this.flags,
      handler: {
        state: (s) => this.onRoomState(s),
        members: (n) => { this.others = n; this.checkPresence(); },
        ready: (p) => { this.readyPeers.add(p); this.catalog.ready(p); this.checkPresence(); },
        gone: (p) => { this.readyPeers.delete(p); this.catalog.gone(p); this.transfers.peerGone(p); this.checkPresence(); },
        control: (p, m) => this.onControl(p, m),
        bulk: (p, d) => this.transfers.onBulk(p, d),
        route: () => this.renderPeers(),
      },
    });
  }

  start() {
    document.body.dataset.kind = this.addr.share ? 'share' : 'room';
    document.title = (this.addr.share ? T.titleShare : T.titleRoom) + ' · ' + T.product;
    $('title').textContent = this.addr.share ? T.titleShare : T.titleRoom;
    $('lead').textContent = this.addr.share ? T.leadShare : T.leadRoom;
    $('footer-text').textContent = T.footer;
    this.setStatus('connecting', T.connecting);
    prepareStreaming();
    this.room.start();
    setInterval(() => { if (this.readyPeers.size) this.askLinks(); }, LINKS_MS);
  }

  onControl(peer, m) {
    if (m.t === 'cloud-source') {
      const d = msg.decodeCloudSource(m);
      if (d && this.cloud.onSource(d)) this.scheduleRender();
    } else if (m.t === 'sync-refused') {
      this.onRefused(msg.decodeRefused(m));
    } else if (m.t === 'cloud-put') {
      this.onCloudPut(peer, msg.decodeCloudPut(m));
    } else if (!this.catalog.onControl(peer, m)) {
      this.transfers.onControl(peer, m);
    }
  }

  // Read links for the listed files that members hold, kept for when they are offline.
  askLinks() {
    const listed = [];
    for (const f of this.catalog.folders()) {
      for (const file of f.files) {
        if (!file.sources.length) continue;
        const e = file.entry;
        listed.push({ peer: file.sources[0], file: { folderId: f.id, folderName: f.name, path: e.path, size: e.size, root: e.root, pieceSize: e.pieceSize } });
      }
    }
    this.cloud.ask(listed, (peer, id) => this.transfers.trySend(peer, msg.cloudRequest(id)));
  }

  setStatus(kind, text) {
    const s = $('status');
    s.dataset.kind = kind;
    s.querySelector('.text').textContent = text;
    document.body.dataset.phase = kind;
  }

  onRoomState(s) {
    if (s === 'connecting') this.setStatus('connecting', T.connecting);
    else if (s === 'reconnecting') this.setStatus('connecting', T.reconnecting);
    else if (s === 'refused') this.setStatus('error', T.refused);
    else if (s === 'joined') { this.joinedAt = Date.now(); this.checkPresence(); }
  }

  // Who answers: decides between "online", "waiting", "nobody online" and "link gone".
  checkPresence() {
    clearTimeout(this.presenceTimer);
    if (this.readyPeers.size) {
      this.offline = false;
      this.renderPeers();
      return;
    }
    if (this.joinedAt === undefined) return;
    const since = Date.now() - (this.emptySince(this.others) || Date.now());
    const limit = this.others ? SILENT_MS : EMPTY_MS;
    if (since < limit) {
      this.setStatus('connecting', T.waitingMembers);
      this.presenceTimer = setTimeout(() => this.checkPresence(), limit - since + 50);
      return;
    }
    this.offline = true;
    if (this.cloud.list().length) this.setStatus('offline', T.cloudOnly);
    else if (this.addr.share) this.setStatus('gone', T.linkGone);
    else this.setStatus('offline', this.others ? T.noAnswer : T.nobodyOnline);
    this.renderPeers();
    this.scheduleRender();
  }

  // When the room took its present shape (the count of other members last changed).
  emptySince(n) {
    if (this.lastCount !== n) { this.lastCount = n; this.countAt = Date.now(); }
    return this.countAt;
  }

  renderPeers() {
    const box = $('peers');
    box.replaceChildren();
    if (!this.readyPeers.size) return;
    this.setStatus('online', T.online(this.readyPeers.size));
    for (const p of this.readyPeers) {
      const member = this.catalog.members.get(p.id);
      const chip = el('li', 'peer', (member && member.name) || p.name || '—');
      chip.dataset.route = p.route || '';
      if (p.route === 'relay') chip.append(el('span', 'route', T.viaRelay));
      box.append(chip);
    }
  }

  scheduleRender() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    requestAnimationFrame(() => { this.renderQueued = false; this.render(); });
  }

  render() {
    const folders = this.catalog.folders();
    if (this.offline) this.addStored(folders);
    else if (this.readyPeers.size) this.askLinks();
    const root = $('folders');
    const keep = new Set();
    const sections = [];
    const lists = new Map();  // folder id -> its list of files
    for (const f of folders) {
      const sec = el('section', 'folder');
      const head = el('div', 'folder-head');
      head.append(el('h2', '', f.name || f.id));
      const total = f.files.reduce((s, x) => s + x.entry.size, 0);
      head.append(el('span', 'folder-count', `${f.files.length} 個檔案・${formatSize(total)}`));
      sec.append(head);
      const list = el('ul', 'files');
      if (!f.files.length) list.append(el('li', 'empty', T.noFiles));
      for (const file of f.files) {
        const key = f.id + '\0' + file.path;
        keep.add(key);
        list.append(this.row(key, f, file));
      }
      sec.append(list);
      sections.push(sec);
      lists.set(f.id, list);
    }
    for (const [k, r] of [...this.rows]) {
      if (keep.has(k)) continue;
      if (!this.keepsGone(k, r)) { this.rows.delete(k); continue; }
      // A file the link no longer holds keeps its row while a download of it runs or
      // failed, so that the visitor reads what became of it.
      let list = lists.get(r.folder.id);
      if (!list) {
        const sec = el('section', 'folder');
        const head = el('div', 'folder-head');
        head.append(el('h2', '', r.folder.name || r.folder.id));
        list = el('ul', 'files');
        sec.append(head, list);
        sections.push(sec);
        lists.set(r.folder.id, list);
      }
      list.querySelector('li.empty')?.remove();
      list.append(r.li);
    }
    root.replaceChildren(...sections);
    if (folders.length) document.body.dataset.files = 'shown';
  }

  // Whether the row of a file that is no longer listed stays: a running download
  // of it ends with the message that the file was removed; a failed one keeps its
  // message. Either stays until the page is opened again.
  keepsGone(key, r) {
    const running = this.downloads.get(key);
    if (running) {
      r.removed = true;
      running.cancel();
      return true;
    }
    if (r.li.dataset.state !== 'failed') return false;
    r.button.disabled = true;
    r.li.classList.add('offline');
    return true;
  }

  // Files the page holds read links for and no member lists (the page was opened
  // while the computer was offline): listed as their links describe them.
  addStored(folders) {
    for (const l of this.cloud.list()) {
      let f = folders.find((x) => x.id === l.folderId);
      if (!f) { f = { id: l.folderId, name: l.folderName, access: 'read', files: [] }; folders.push(f); }
      if (f.files.some((x) => x.path === l.path)) continue;
      const entry = { path: l.path, size: l.size, mtime: 0, root: l.root, pieceSize: l.pieceSize, version: {}, by: '' };
      f.files.push({ path: l.path, entry, sources: [] });
    }
  }

  // The read link of a file that no member can give now, or null.
  cloudLink(file) {
    return file.sources.length ? null : this.cloud.get(fileIdOf(file.entry.root));
  }

  // One file's row, kept across renders so that a download's progress stays in it.
  row(key, folder, file) {
    let r = this.rows.get(key);
    if (!r) {
      r = { li: el('li', 'file') };
      const name = file.path.split('/').pop();
      const ext = name.includes('.') ? name.split('.').pop().slice(0, 4).toUpperCase() : '';
      r.icon = el('div', 'icon', ext);
      const meta = el('div', 'meta');
      r.name = el('div', 'name');
      const cut = file.path.lastIndexOf('/') + 1;
      if (cut) r.name.append(el('span', 'dir', file.path.slice(0, cut)));
      r.name.append(el('span', 'base', file.path.slice(cut)));
      r.sub = el('div', 'sub');
      r.bar = el('progress', 'bar');
      r.bar.max = 1000;
      r.bar.hidden = true;
      r.note = el('div', 'note');
      meta.append(r.name, r.sub, r.bar, r.note);
      r.actions = el('div', 'actions');
      r.button = el('button', 'primary', T.download);
      r.button.type = 'button';
      r.button.addEventListener('click', () => this.toggle(key));
      r.actions.append(r.button);
      r.li.append(r.icon, meta, r.actions);
      r.li.dataset.state = 'idle';
      this.rows.set(key, r);
    }
    r.folder = folder;
    r.file = file;
    r.li.dataset.path = file.path;
    if (r.uploadRoot && file.entry.root === r.uploadRoot && file.sources.length) {
      // A member now holds the version this page offered: it has taken it.
      r.uploadRoot = null;
      r.li.dataset.upload = 'taken';
      r.note.className = 'note';
      r.note.textContent = T.uploadTaken;
    }
    const link = this.cloudLink(file);
    const holders = file.sources.length ? T.holders(file.sources.length) : link ? T.fromCloud : T.noHolder;
    r.sub.textContent = formatSize(file.entry.size) + (holders ? '・' + holders : '');
    r.li.classList.toggle('offline', !file.sources.length && !link);
    r.li.dataset.source = link ? 'cloud' : '';
    r.button.disabled = !file.sources.length && !link && !this.downloads.has(key);
    if (folder.access === 'edit' && !r.upload) this.addUpload(r);
    return r.li;
  }

  toggle(key) {
    const r = this.rows.get(key);
    const running = this.downloads.get(key);
    if (running) { running.cancel(); return; }
    const sink = this.sinkFor(r.file);
    if (sink instanceof Promise) sink.then((s) => this.run(key, s), () => {});
    else if (sink) this.run(key, sink);
  }

  // Where the file goes: memory up to 256 MiB, else a stream to disk.
  sinkFor(file) {
    const name = file.path.split('/').pop();
    const size = file.entry.size;
    if (size <= STREAM_ABOVE) return { kind: 'memory', sink: new MemorySink(name) };
    if (streamingReady()) return { kind: 'stream', sink: new StreamSink(name, size) };
    if (window.showSaveFilePicker) {
      // Asked for within the click; the download starts once a file is picked.
      return window.showSaveFilePicker({ suggestedName: name }).then((h) => ({ kind: 'file', sink: new FileSink(h) }));
    }
    if (size <= MEMORY_MAX) return { kind: 'memory', sink: new MemorySink(name) };
    this.fail(this.rowByFile(file), 'too-large');
    return null;
  }

  rowByFile(file) {
    for (const r of this.rows.values()) if (r.file === file) return r;
    return null;
  }

  async run(key, { kind, sink }) {
    const r = this.rows.get(key);
    const { folder, file } = r;
    r.li.dataset.state = 'running';
    r.removed = false;
    r.li.dataset.sink = kind;
    r.button.textContent = T.cancel;
    r.button.className = 'secondary';
    r.bar.hidden = false;
    r.bar.value = 0;
    r.note.textContent = T.preparing;
    r.note.className = 'note';
    const samples = [];
    let shownAt = -Infinity;
    const progress = ({ done, total }) => {
      const now = performance.now();
      samples.push([now, done]);
      while (samples.length > 2 && now - samples[0][0] > 3000) samples.shift();
      // Every change of the row costs the browser a frame (style, layout, paint and
      // a hover hit test), CPU that the transfer itself needs: a few times a second.
      if (now - shownAt < PROGRESS_MS) return;
      shownAt = now;
      const [t0, d0] = samples[0];
      const rate = now > t0 ? ((done - d0) * 1000) / (now - t0) : 0;
      r.bar.value = total ? Math.floor((done / total) * 1000) : 1000;
      const pct = total ? Math.floor((done / total) * 100) : 100;
      r.note.textContent = T.progress(pct, formatSize(Math.round(rate)), rate > 0 ? formatDuration((total - done) / rate) : '');
    };
    // Members first; the bucket when none holds the file and a read link does.
    const link = this.cloudLink({ ...file, sources: this.catalog.sourcesOf(folder.id, file.entry) });
    const d = link
      ? new CloudDownload({ entry: file.entry, link, sink, progress })
      : new Download({ entry: file.entry, sources: () => this.catalog.sourcesOf(folder.id, file.entry), sink, transfers: this.transfers, progress });
    r.li.dataset.via = link ? 'cloud' : 'members';
    this.downloads.set(key, d);
    try {
      await d.run();
      r.li.dataset.state = 'done';
      r.li.dataset.members = String(d.stats.perMember.size);  // how many members gave pieces
      r.bar.value = 1000;
      r.note.textContent = T.saved;
      r.note.className = 'note ok';
    } catch (e) {
      this.fail(r, r.removed ? 'removed' : e.code || 'failed');
    } finally {
      this.downloads.delete(key);
      r.button.textContent = r.li.dataset.state === 'failed' ? T.retry : T.download;
      r.button.className = 'primary';
      this.scheduleRender();
    }
  }

  fail(r, code) {
    if (!r) return;
    r.li.dataset.state = 'failed';
    r.li.dataset.error = code;
    r.bar.hidden = true;
    r.note.textContent = T.failed + '：' + (T.failedWhy[code] || T.failedWhy.failed);
    r.note.className = 'note error';
  }

  // A member that waits for a file this page offers and reaches the page only through
  // the relay gives a write link into its bucket's mailbox: the page uploads the file
  // there, once per link (and per member and file in ten minutes), and says how it went.
  async onCloudPut(peer, d) {
    const offered = d && this.transfers.offered.get(d.fileId);
    if (!offered) return;  // never a file the page did not offer
    const key = peer.id + '\0' + d.fileId;
    const now = Date.now();
    if (now - (this.puts.get(key) || -Infinity) < PUT_EVERY_MS) return;
    this.puts.set(key, now);
    const r = [...this.rows.values()].find((x) => x.uploadRoot && fileIdOf(x.uploadRoot) === d.fileId);
    const show = (text, cls) => {
      if (!r) return;
      r.note.className = 'note' + (cls ? ' ' + cls : '');
      r.note.textContent = text;
    };
    if (r) { r.li.dataset.upload = 'mailbox'; r.bar.hidden = false; r.bar.value = 0; }
    show(T.mailboxUploading(0));
    let shownAt = -Infinity;
    const ok = await putToMailbox(d.url, offered.blob, (done, total) => {
      const t = performance.now();
      if (t - shownAt < PROGRESS_MS) return;
      shownAt = t;
      const part = total ? done / total : 1;
      if (r) r.bar.value = Math.floor(part * 1000);
      show(T.mailboxUploading(Math.floor(part * 100)));
    });
    this.transfers.trySend(peer, ok ? msg.cloudPutDone(d.fileId) : msg.cloudPutFailed(d.fileId));
    if (!r || r.li.dataset.upload !== 'mailbox') return;  // taken meanwhile
    r.bar.hidden = true;
    r.li.dataset.upload = ok ? 'mailbox-done' : 'mailbox-failed';
    show(ok ? T.mailboxDone : T.mailboxFailed, ok ? '' : 'error');
  }

  // The member did not take the version this page offered: the row says why, and
  // the page stops offering it.
  onRefused(d) {
    if (!d) return;
    this.catalog.withdraw(d.folderId, d.path, d.root);
    const r = this.rows.get(d.folderId + '\0' + d.path);
    if (!r || r.uploadRoot !== d.root) return;
    r.uploadRoot = null;
    r.li.dataset.upload = 'refused';
    r.li.dataset.refused = d.reason;
    r.bar.hidden = true;
    r.note.className = 'note error';
    r.note.textContent = T.uploadRefused[d.reason] || T.uploadRefused.other;
  }

  // A file in an "edit" folder: the visitor may offer a new version of it.
  addUpload(r) {
    r.upload = el('label', 'secondary upload', T.uploadTitle);
    const input = el('input');
    input.type = 'file';
    input.hidden = true;
    input.addEventListener('change', async () => {
      const picked = input.files && input.files[0];
      input.value = '';
      if (!picked) return;
      r.note.className = 'note';
      r.note.textContent = T.uploadHashing;
      try {
        const offered = await offerFile({ catalog: this.catalog, transfers: this.transfers, folder: r.folder, path: r.file.path, blob: picked });
        r.uploadRoot = offered.root;
        r.li.dataset.upload = 'offered';
        r.note.textContent = T.uploadOffered;
      } catch {
        r.note.className = 'note error';
        r.note.textContent = T.failed;
      }
    });
    r.upload.append(input);
    r.actions.prepend(r.upload);
  }
}

const addr = parseAddress();
if (addr) {
  window.veltraneVisitor = new Page(addr);
  window.veltraneVisitor.start();
} else {
  document.getElementById('status').querySelector('.text').textContent = T.refused;
}
