// The shared files as the desktop members describe them: the page speaks the sync
// protocol as a web member ("web": true), asks every member for the index of each
// folder it offers, keeps the entries up to date on "sync-changed", and merges what
// the members say into one list per folder, with the members that hold each file.

import * as msg from './messages.js';

// Compares version vectors: 1 when a is newer, -1 when b is, 0 when equal or concurrent.
export function compareVersions(a, b) {
  let greater = false, less = false;
  for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
    const x = Number(a[k] || 0), y = Number(b[k] || 0);
    if (x > y) greater = true;
    if (x < y) less = true;
  }
  return greater && !less ? 1 : less && !greater ? -1 : 0;
}

export class Catalog {
  // self: { device, deviceName }; changed(): called after every change of the list.
  constructor(self, changed) {
    this.self = self;
    this.changed = changed;
    this.members = new Map();  // peer id -> { peer, device, name, folders: Map(id -> {name, access, entries: Map, seen}) }
    this.ownFolders = [];      // folders this page offers a file in (uploads)
    this.ownIndex = new Map(); // folder id -> [entries] answered to index requests
  }

  ready(peer) {
    this.members.set(peer.id, { peer, device: '', name: peer.name, folders: new Map() });
    this.sendFolders(peer);
  }

  // What a member that left had shared stays listed (without it as a source) until
  // the same device comes back, so that the page does not empty under the visitor.
  gone(peer) {
    const m = this.members.get(peer.id);
    if (!m) return;
    m.gone = true;
    this.changed();
  }

  sendFolders(peer) {
    try { peer.sendControl(msg.folders(this.self.device, this.self.deviceName, this.ownFolders)); } catch { /* gone */ }
  }

  // Handles the sync messages; false for any other type.
  onControl(peer, m) {
    const member = this.members.get(peer.id);
    if (!member) return m.t.startsWith('sync-');
    switch (m.t) {
      case 'sync-folders': {
        const d = msg.decodeFolders(m);
        if (!d) return true;
        member.device = d.device;
        member.name = d.deviceName || member.name;
        for (const [id, other] of this.members) {
          if (other.gone && other.device === d.device) this.members.delete(id);
        }
        for (const f of d.folders) {
          let have = member.folders.get(f.id);
          if (!have) {
            have = { name: f.name, access: f.access, entries: new Map(), seen: 0 };
            member.folders.set(f.id, have);
          }
          have.name = f.name;
          have.access = f.access;
          this.request(member, f.id, have.seen);
        }
        this.changed();
        return true;
      }
      case 'sync-index': {
        const d = msg.decodeIndex(m);
        const f = d && member.folders.get(d.folderId);
        if (!f) return true;
        for (const raw of d.entries) {
          const e = msg.decodeEntry(raw);
          if (e) { f.entries.set(e.path, e); continue; }
          const gone = msg.decodeDeletion(raw);
          if (gone) f.entries.delete(gone);
        }
        if (!d.more) f.seen = d.seq;
        this.changed();
        return true;
      }
      case 'sync-changed': {
        const d = msg.decodeChanged(m);
        const f = d && member.folders.get(d.folderId);
        if (f && d.seq > f.seen) this.request(member, d.folderId, f.seen);
        return true;
      }
      case 'sync-index-request': {
        // Answered only for a folder in which this page offers a file.
        const d = msg.decodeIndexRequest(m);
        const entries = d && this.ownIndex.get(d.folderId);
        if (entries) {
          try { peer.sendControl(msg.indexPage(d.folderId, entries, entries.length, false)); } catch { /* gone */ }
        }
        return true;
      }
      default:
        return m.t.startsWith('sync-');
    }
  }

  // Stops offering the version of path with content root (a member refused it).
  withdraw(folderId, path, root) {
    const list = this.ownIndex.get(folderId);
    if (list) this.ownIndex.set(folderId, list.filter((e) => !(e.path === path && e.root === root)));
  }

  request(member, folderId, since) {
    try { member.peer.sendControl(msg.indexRequest(folderId, since)); } catch { /* gone */ }
  }

  // The merged view: [{ id, name, access, files: [{ path, entry, sources: [peer] }] }],
  // folders and files sorted by name. Of differing versions of a path the newest is
  // shown (concurrent ones: the later modification); its sources hold the same content.
  folders() {
    const byId = new Map();
    for (const m of this.members.values()) {
      for (const [id, f] of m.folders) {
        let out = byId.get(id);
        if (!out) { out = { id, name: f.name, access: f.access, paths: new Map() }; byId.set(id, out); }
        const src = m.gone ? [] : [m.peer];
        for (const e of f.entries.values()) {
          const cur = out.paths.get(e.path);
          if (!cur) { out.paths.set(e.path, { entry: e, sources: [...src] }); continue; }
          if (e.root === cur.entry.root && e.size === cur.entry.size) { cur.sources.push(...src); continue; }
          const c = compareVersions(e.version, cur.entry.version);
          if (c > 0 || (c === 0 && e.mtime > cur.entry.mtime)) out.paths.set(e.path, { entry: e, sources: [...src] });
        }
      }
    }
    const coll = new Intl.Collator('zh-Hant');
    return [...byId.values()]
      .map((f) => ({
        id: f.id, name: f.name, access: f.access,
        files: [...f.paths.entries()].map(([path, v]) => ({ path, ...v })).sort((a, b) => coll.compare(a.path, b.path)),
      }))
      .sort((a, b) => coll.compare(a.name, b.name));
  }

  // The members that now hold this content (for a download in progress).
  sourcesOf(folderId, entry) {
    const out = [];
    for (const m of this.members.values()) {
      const f = m.folders.get(folderId);
      const e = f && f.entries.get(entry.path);
      if (e && e.root === entry.root && e.size === entry.size && !m.gone && !m.peer.closed) out.push(m.peer);
    }
    return out;
  }

  // Offers a new version of a file in an "edit" folder: the page announces the
  // folder and answers the members' index requests with the entry, whose version
  // follows every version the members have of that path.
  announce(folder, entry) {
    if (!this.ownFolders.some((f) => f.folderId === folder.id)) {
      this.ownFolders.push({ folderId: folder.id, name: folder.name, access: 'edit' });
    }
    const version = {};
    for (const m of this.members.values()) {
      const e = m.folders.get(folder.id) && m.folders.get(folder.id).entries.get(entry.path);
      if (!e) continue;
      for (const [k, v] of Object.entries(e.version)) version[k] = Math.max(version[k] || 0, Number(v));
    }
    // Also past this page's own last offer, which the members may not list yet: two
    // offers in a row never carry the same version.
    const own = (this.ownIndex.get(folder.id) || []).find((e) => e.path === entry.path);
    const mine = Math.max(version[this.self.device] || 0, own ? Number(own.version[this.self.device]) || 0 : 0);
    version[this.self.device] = mine + 1;
    const full = { ...entry, version, by: this.self.deviceName };
    const list = (this.ownIndex.get(folder.id) || []).filter((e) => e.path !== entry.path);
    list.push(full);
    this.ownIndex.set(folder.id, list);
    for (const m of this.members.values()) if (!m.gone) this.sendFolders(m.peer);
    return full;
  }
}
