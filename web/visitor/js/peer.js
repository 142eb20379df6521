// One desktop member of the room and the WebRTC connection to it, as the program's
// own peers make it: the negotiated channels "chat" (id 0, control JSON) and "file"
// (id 1, bulk), the hello first on "chat", trickled candidates through the room's
// signalling, and the fall-back to the relay.
//
// The page is a browser member: the program sends it a plain "relay" signal when no
// direct connection came up and, when the program is the initiator, an offer with
// an ICE restart a second later. The page then takes relay credentials and, as the
// initiator, restarts ICE with its own offer. It does the same when its own watch
// finds the connection still down after a few seconds.

import * as msg from './messages.js';

export const CLIENT = 'trelm-web';    // what the page's signals carry as "client"
const DESKTOP = 'trelm-sync';         // the program's signals
const BULK_AHEAD = 4194304;           // 4 MiB queued on "file" at most
const BULK_LOW = 1048576;
const DIRECT_WATCH_MS = 6000;
// The route is looked at again this often while the stats cannot settle it, for 10 s.
const ROUTE_RECHECK_MS = 250;
const ROUTE_LOOKS = 40;

// The route of a connection from its stats: "relay" when either side of the selected
// pair is a relay candidate, or the remote side is one of the member's relay
// candidates (relays: "address:port") that the browser learned from a check first;
// "direct" otherwise; "" while the stats name no pair. settled is false while a later
// look may answer otherwise: the stats can lag behind the "connected" state, and the
// browser corrects a remote side learned from a check (prflx) once its candidate comes.
export function judgeRoute(stats, relays) {
  let pair = null;
  stats.forEach((s) => {
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
  });
  if (!pair) stats.forEach((s) => { if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s; });
  const local = pair && stats.get(pair.localCandidateId), remote = pair && stats.get(pair.remoteCandidateId);
  if (!local || !remote) return { route: '', settled: false };
  if (local.candidateType === 'relay' || remote.candidateType === 'relay' ||
      relays.has(String(remote.address || remote.ip || '').toLowerCase() + ':' + remote.port)) {
    return { route: 'relay', settled: true };
  }
  return { route: 'direct', settled: remote.candidateType !== 'prflx' };
}

export class Peer {
  // room: { signal(to, data), relayServers() -> Promise<list>, iceServers, flags }
  // events: { ready(peer), control(peer, m), bulk(peer, data), closed(peer), route(peer) }
  constructor(room, member, initiator, events) {
    this.room = room;
    this.id = member.id;
    this.name = member.name || '';
    this.initiator = initiator;
    this.events = events;
    this.desktop = false;
    this.caps = null;
    this.ready = false;
    this.closed = false;
    this.relayed = false;       // relay credentials are in use (or asked for)
    this.route = '';            // 'direct' or 'relay' once connected
    // "address:port" of the member's relay candidates: checks from its relay can reach
    // us before the candidate does, and the pair's remote side is then "prflx".
    this.remoteRelays = new Set();
    this.routeLook = 0;         // only the latest look at the route counts
    this.routeTimer = 0;
    this.queued = [];
    this.signals = Promise.resolve();  // signals are handled one after another
    this.pc = null;
  }

  hasCap(c) { return !!this.caps && this.caps.includes(c); }

  // Makes the connection; as the initiator also sends the offer.
  start() {
    this.open(this.room.iceServers, this.room.flags.relayOnly ? 'relay' : 'all');
    if (this.initiator) this.offer();
    this.watch = setTimeout(() => this.watchDirect(), DIRECT_WATCH_MS);
  }

  open(iceServers, policy) {
    const old = this.pc;
    const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: policy });
    const chat = pc.createDataChannel('chat', { negotiated: true, id: 0 });
    const file = pc.createDataChannel('file', { negotiated: true, id: 1 });
    chat.binaryType = 'arraybuffer';
    file.binaryType = 'arraybuffer';
    file.bufferedAmountLowThreshold = BULK_LOW;
    chat.onopen = () => { this.sendControl(msg.hello()); };
    chat.onmessage = (e) => { if (pc === this.pc) this.receiveControl(e.data); };
    file.onmessage = (e) => { if (pc === this.pc) this.events.bulk(this, e.data); };
    pc.onicecandidate = (e) => {
      if (pc !== this.pc || !e.candidate || !e.candidate.candidate) return;
      if (!this.usable(e.candidate.candidate)) return;
      this.room.signal(this.id, { kind: 'candidate', candidate: e.candidate.toJSON(), client: CLIENT });
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      const s = pc.connectionState;
      if (s === 'connected') this.noteRoute(pc, ROUTE_LOOKS);
      else if (s === 'failed') this.fallBack();
      else if (s === 'closed') this.close();
    };
    this.pc = pc;
    this.chat = chat;
    this.file = file;
    this.queued = [];
    if (old) old.close();
  }

  // Test mode "no direct route": until the relay is in use, candidates other than
  // relay candidates are neither signalled nor used.
  usable(candidate) {
    if (!this.room.flags.noDirect || this.relayed) return true;
    return / typ relay/.test(candidate);
  }

  stripCandidates(sdp) {
    if (!this.room.flags.noDirect || this.relayed) return sdp;
    return sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || this.usable(l)).join('\r\n');
  }

  async offer(iceRestart = false) {
    try {
      const pc = this.pc;
      const o = await pc.createOffer({ iceRestart });
      await pc.setLocalDescription(o);
      this.sendDescription(pc.localDescription);
    } catch { /* the watch and the failed state bring the relay */ }
  }

  sendDescription(d) {
    this.room.signal(this.id, { kind: 'description', description: { type: d.type, sdp: this.stripCandidates(d.sdp) }, client: CLIENT });
  }

  // A signal record from this member. Returns false when the member turns out to be
  // another visitor's page (nothing to fetch there): the caller drops the peer.
  onSignal(data) {
    if (!data || typeof data !== 'object') return true;
    if (data.client === DESKTOP) this.desktop = true;
    else if (data.client === CLIENT) return false;
    this.signals = this.signals.then(() => this.handleSignal(data)).catch(() => {});
    return true;
  }

  async handleSignal(data) {
    if (this.closed) return;
    const pc = this.pc;
    if (data.kind === 'relay') {
      if (data.fresh) await this.rebuildWithRelay();
      else await this.useRelay();
    } else if (data.kind === 'candidate' && data.candidate && typeof data.candidate.candidate === 'string') {
      if (!data.candidate.candidate || !this.usable(data.candidate.candidate)) return;
      const relay = this.noteRemoteCandidate(data.candidate.candidate);
      if (pc.remoteDescription) {
        await pc.addIceCandidate(data.candidate).catch(() => {});
        if (relay) this.recheckRoute(pc);
      } else if (this.queued.length < 1000) this.queued.push(data.candidate);
    } else if (data.kind === 'description' && data.description && typeof data.description.sdp === 'string') {
      const d = data.description;
      if (d.type !== 'offer' && d.type !== 'answer') return;
      try {
        await pc.setRemoteDescription({ type: d.type, sdp: this.stripCandidates(d.sdp) });
      } catch { return; }
      let relay = false;
      for (const line of d.sdp.split(/\r?\n/)) {
        if (line.startsWith('a=candidate:') && this.noteRemoteCandidate(line.slice(2))) relay = true;
      }
      const queued = this.queued;
      this.queued = [];
      for (const c of queued) {
        await pc.addIceCandidate(c).catch(() => {});
        if (this.noteRemoteCandidate(c.candidate)) relay = true;
      }
      if (relay) this.recheckRoute(pc);
      if (d.type === 'offer') {
        try {
          await pc.setLocalDescription(await pc.createAnswer());
          this.sendDescription(pc.localDescription);
        } catch { /* nothing is sent */ }
      }
    }
  }

  watchDirect() {
    if (this.closed || this.relayed || !this.pc) return;
    if (this.pc.connectionState !== 'connected') this.fallBack();
  }

  fallBack() {
    if (this.closed) return;
    if (this.relayed) { this.close(); return; }  // the relay did not help either
    this.signals = this.signals.then(() => this.useRelay()).catch(() => {});
  }

  // Keeps the connection and its channels; adds the relay to its ICE servers and,
  // as the initiator, restarts ICE. The other side restarts when it is the initiator.
  async useRelay() {
    if (this.relayed || this.closed) return;
    this.relayed = true;
    let servers;
    try { servers = await this.room.relayServers(); } catch { return; }
    if (this.closed) return;
    const policy = this.room.flags.noDirect || this.room.flags.relayOnly ? 'relay' : 'all';
    try {
      this.pc.setConfiguration({ ...this.pc.getConfiguration(), iceServers: servers, iceTransportPolicy: policy });
    } catch { return; }
    if (this.initiator) {
      this.pc.restartIce();
      await this.offer(true);
    }
  }

  // The other side rebuilt its connection over the relay: do the same.
  async rebuildWithRelay() {
    if (this.closed) return;
    let servers;
    try { servers = await this.room.relayServers(); } catch { return; }
    this.relayed = true;
    this.open(servers, 'relay');
    if (this.initiator) await this.offer();
  }

  // Notes the member's relay candidates ("candidate:<foundation> <component>
  // <transport> <priority> <address> <port> typ relay ..."); answers whether text is one.
  noteRemoteCandidate(text) {
    const f = String(text || '').trim().split(/\s+/);
    if (f.length < 8 || f[6] !== 'typ' || f[7] !== 'relay') return false;
    this.remoteRelays.add(f[4].toLowerCase() + ':' + f[5]);
    return true;
  }

  // A relay candidate of the member was applied: a connection up may turn out relayed.
  recheckRoute(pc) {
    if (pc === this.pc && pc.connectionState === 'connected' && this.route !== 'relay') this.noteRoute(pc, ROUTE_LOOKS);
  }

  // Judges the route from the stats and looks again while they cannot settle it, up
  // to looks times in all: at "connected" the stats may name no pair yet, or a remote
  // side that the browser has not yet matched to the member's candidate (Chromium
  // hides the address of such a side, so only its corrected type tells).
  async noteRoute(pc, looks) {
    const look = ++this.routeLook;
    clearTimeout(this.routeTimer);
    let judged = { route: '', settled: false };
    try { judged = judgeRoute(await pc.getStats(), this.remoteRelays); } catch { /* looked at again */ }
    if (look !== this.routeLook || pc !== this.pc || this.closed) return;
    if (judged.route && judged.route !== this.route) {
      this.route = judged.route;
      this.events.route(this);
    }
    if (!judged.settled && looks > 1 && pc.connectionState === 'connected') {
      this.routeTimer = setTimeout(() => this.noteRoute(pc, looks - 1), ROUTE_RECHECK_MS);
    }
  }

  receiveControl(data) {
    if (typeof data !== 'string') return;
    const m = msg.parseControl(data);
    if (!m) return;
    if (m.t !== 'hello') { this.events.control(this, m); return; }
    const h = msg.decodeHello(m);
    if (!h) return;
    this.caps = h.caps;
    if (!this.ready) {
      this.ready = true;
      clearTimeout(this.watch);
      this.events.ready(this);
    }
  }

  // One JSON object on "chat"; throws when it is too large or the channel is not open.
  sendControl(obj) {
    const text = JSON.stringify(obj);
    if (text.length > msg.CONTROL_SEND_MAX) throw new Error('room: control packet too large');
    if (!this.chat || this.chat.readyState !== 'open') throw new Error('room: control channel not open');
    this.chat.send(text);
  }

  // One message on "file", waiting while more than 4 MiB is queued.
  async sendBulk(data) {
    for (;;) {
      const ch = this.file;
      if (!ch || ch.readyState !== 'open' || this.closed) throw new Error('room: bulk channel not open');
      if (ch.bufferedAmount <= BULK_AHEAD) { ch.send(data); return; }
      await new Promise((resolve) => {
        const t = setTimeout(done, 5000);
        function done() { clearTimeout(t); ch.removeEventListener('bufferedamountlow', done); resolve(); }
        ch.addEventListener('bufferedamountlow', done);
      });
    }
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.watch);
    clearTimeout(this.routeTimer);
    if (this.pc) this.pc.close();
    this.events.closed(this);
  }
}
