// The page's membership in a room of this origin: the signalling socket (joined as
// the program's rooms do, with a name and a key), ICE servers and relay credentials
// from the origin, and one Peer per desktop member.
//
// The page joins last, so it is the initiator towards the members it finds; members
// that join later make the offer themselves. A member whose signals show it to be
// another visitor's page, or that never answers, is dropped.

import { Peer } from './peer.js';

const KEEPALIVE_MS = 25000;
const UNANSWERED_MS = 15000;
const RELAY_CACHE_MS = 3000000;  // 50 minutes

export class RelayQuotaError extends Error {}

// The test settings of the page's address ("?test-relay": relay candidates only;
// "?test-nodirect": no direct route, the relay when the member says so). They hold
// only for a page of an origin on this machine: a link handed around can never
// force its visitors onto the relay (and onto the allowances it draws on).
export function testFlags(search, hostname) {
  const local = hostname === 'localhost' || hostname === '127.0.0.1' || hostname === '[::1]';
  const q = new URLSearchParams(search);
  return { relayOnly: local && q.has('test-relay'), noDirect: local && q.has('test-nodirect') };
}

export class RoomClient {
  // handler: { state(s, detail), members(n), ready(peer), gone(peer), control(peer, m),
  //            bulk(peer, data), route(peer) }
  // flags: { relayOnly, noDirect } (test settings of the page)
  constructor({ code, name, key, handler, flags }) {
    this.code = code;
    this.name = name;
    this.key = key;
    this.handler = handler;
    this.flags = flags || {};
    this.peers = new Map();
    this.others = 0;       // members in the room besides this page
    this.iceServers = [];
    this.relay = null;
    this.relayAt = 0;
    this.wait = 1000;
    this.stopped = false;
  }

  async start() {
    while (!this.stopped) {
      const code = await this.session();
      if (this.stopped) return;
      if (code === 4003) { this.handler.state('refused'); return; }
      this.handler.state('reconnecting');
      await new Promise((r) => setTimeout(r, this.wait));
      if (this.wait < 30000) this.wait *= 2;
    }
  }

  stop() {
    this.stopped = true;
    if (this.ws) this.ws.close();
  }

  async fetchIce() {
    const r = await fetch('/api/trelm/ice', { cache: 'no-store' });
    if (r.status !== 200) throw new Error('/api/trelm/ice answered ' + r.status);
    const j = await r.json();
    if (!Array.isArray(j.iceServers)) throw new Error('room: no ICE servers');
    return j.iceServers;
  }

  // Relay (TURN) servers with credentials, kept for 50 minutes.
  async relayServers() {
    if (this.relay && Date.now() - this.relayAt < RELAY_CACHE_MS) return this.relay;
    const r = await fetch('/api/trelm/relay', { method: 'POST', cache: 'no-store' });
    if (r.status === 429) throw new RelayQuotaError('relay quota');
    if (r.status !== 200) throw new Error('/api/trelm/relay answered ' + r.status);
    const j = await r.json();
    if (!Array.isArray(j.iceServers) || !j.iceServers.length) throw new Error('room: no ICE servers');
    this.relay = j.iceServers;
    this.relayAt = Date.now();
    return this.relay;
  }

  // One session: resolves with the socket's close code when it ends.
  async session() {
    this.handler.state('connecting');
    try {
      this.iceServers = await this.fetchIce();
    } catch {
      return 0;
    }
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = scheme + '//' + location.host + '/api/trelm/rooms/' + encodeURIComponent(this.code) +
      '/socket?name=' + encodeURIComponent(this.name) + '&key=' + encodeURIComponent(this.key);
    const ws = new WebSocket(url);
    this.ws = ws;
    let keepalive = 0;
    return new Promise((resolve) => {
      ws.onopen = () => {
        keepalive = setInterval(() => { if (ws.readyState === 1) ws.send('ping'); }, KEEPALIVE_MS);
      };
      ws.onmessage = (e) => { if (typeof e.data === 'string') this.onMessage(e.data); };
      ws.onclose = (e) => {
        clearInterval(keepalive);
        this.closeAll();
        this.ws = null;
        resolve(e.code);
      };
    });
  }

  onMessage(text) {
    if (text === 'pong') return;
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'welcome': {
        this.wait = 1000;
        const list = Array.isArray(m.peers) ? m.peers : [];
        this.others = list.length;
        this.handler.state('joined');
        this.handler.members(this.others);
        for (const p of list) if (p && typeof p.id === 'string') this.addPeer(p, true);
        break;
      }
      case 'peer-joined':
        if (m.peer && typeof m.peer.id === 'string') {
          this.others++;
          this.handler.members(this.others);
          this.addPeer(m.peer, false);
        }
        break;
      case 'peer-left':
        if (typeof m.peerId === 'string') {
          this.others = Math.max(0, this.others - 1);
          this.handler.members(this.others);
          this.removePeer(m.peerId);
        }
        break;
      case 'signal': {
        if (typeof m.from !== 'string' || !m.data || typeof m.data !== 'object') return;
        const p = this.peers.get(m.from) || this.addPeer({ id: m.from, name: '' }, false);
        if (p && !p.onSignal(m.data)) this.removePeer(m.from);
        break;
      }
      default:
        break;
    }
  }

  signal(to, data) {
    const ws = this.ws;
    if (ws && ws.readyState === 1) ws.send(JSON.stringify({ type: 'signal', to, data }));
  }

  addPeer(member, initiator) {
    if (this.peers.has(member.id)) return this.peers.get(member.id);
    const h = this.handler;
    const p = new Peer(this, member, initiator, {
      ready: (peer) => h.ready(peer),
      control: (peer, m) => h.control(peer, m),
      bulk: (peer, data) => h.bulk(peer, data),
      route: (peer) => h.route(peer),
      closed: (peer) => this.removePeer(peer.id, peer),
    });
    this.peers.set(member.id, p);
    try {
      p.start();
    } catch {
      this.removePeer(member.id);
      return null;
    }
    // A member that is not a desktop (another visitor) never answers an offer.
    setTimeout(() => { if (!p.ready && !p.desktop) this.removePeer(member.id, p); }, UNANSWERED_MS);
    return p;
  }

  removePeer(id, only) {
    const p = this.peers.get(id);
    if (!p || (only && p !== only)) return;
    this.peers.delete(id);
    p.close();
    if (p.ready) this.handler.gone(p);
  }

  closeAll() {
    for (const id of [...this.peers.keys()]) this.removePeer(id);
  }
}
