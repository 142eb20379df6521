// The piece protocol: piece lists, pieces on the bulk channel, holdings, and both
// the requesting and the serving side.
#include "engine/pieces.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/safe_fs.h"
#include "engine/piece_messages.h"
#include "pcp/digest.h"
#include "pcp/framing.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxHashCache = 256;  // piece lists kept before the cache is emptied
constexpr size_t kMaxReason = 40;
constexpr auto kManifestWait = 20s;
// A piece request runs out when the member has delivered nothing to us for
// kPieceWait: while it sends pieces we asked for before ours, ours waits its turn
// in its queue (a slow link holds a queue of pieces for longer than that), but no
// longer than kPieceWaitMost in all. A member that answers a later request has
// passed ours by, and gets no more than kPieceWait from the send.
constexpr auto kPieceWait = 30s;
constexpr auto kPieceWaitMost = 300s;
constexpr auto kServeDeadline = 30s;
constexpr auto kAskPoll = 100ms;  // the end of ctx is seen this often by a request waiting its turn

// Removes its entry from a map under a lock when it goes.
template <typename F>
struct OnExit {
  F Fn;
  ~OnExit() { Fn(); }
};
template <typename F>
OnExit(F) -> OnExit<F>;

}  // namespace

base::Error StalledError() {
  return base::Error("the device does not answer");
}

Pieces::Pieces(Hooks hooks)
    : hooks_(std::move(hooks)), life_(base::Context::WithCancel(base::Context::Background())) {}

Pieces::~Pieces() {
  Shutdown();
}

void Pieces::Shutdown() {
  life_->Cancel();
  std::vector<std::thread> servers;
  {
    base::MutexLock lock(mu_);
    serveCv_.NotifyAll();
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  hashers_.Wait();
}

bool Pieces::OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                       std::string_view message) {
  if (type == "have") {
    if (auto m = DecodeHave(message)) {
      hooks_.Peers->Have(*peer, *m);
      if (hooks_.Held) hooks_.Held();
    }
  } else if (type == "manifest") {
    onManifest(peer, message);
  } else if (type == "have-request") {
    auto id = DecodeFileIDMsg(message);
    if (id && Offered(*id)) (void)peer->Peer->SendControl(EncodeHaveAll(*id));
  } else if (type == "piece-reject") {
    if (auto m = DecodePieceReject(message)) {
      deliver(peer->Peer->ID(), m->RequestID,
              PieceResult{{}, base::Error("refused: " + m->Reason.substr(0, kMaxReason))});
    }
  } else if (type == "piece-request") {
    servePiece(peer, message);
  } else if (type == "piece-cancel") {
    if (auto id = DecodePieceCancel(message)) dropQueued(peer->Peer->ID(), *id);
  } else if (type == "manifest-request") {
    auto id = DecodeFileIDMsg(message);
    if (id) serveManifest(peer, std::move(*id));
  } else {
    return false;
  }
  return true;
}

void Pieces::servePiece(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodePieceRequest(msg);
  if (!m) return;
  const std::string id = peer->Peer->ID();
  {
    // Each request waits in memory until a server takes it, and a server holds a
    // piece while sending it: beyond a bound, requests are refused, so that no
    // member can exhaust memory or keep the others waiting long.
    base::MutexLock lock(mu_);
    if (!life_->Done() && servingAll_ < kMaxServing && servingPer_[id] < kMaxServingPerMember) {
      servingAll_++, servingPer_[id]++;
      auto& q = serveQueue_[id];
      if (q.empty() && !serveBusy_.contains(id)) serveReady_.push_back(id);
      q.push_back({peer, std::move(m->FileID), m->Index, m->RequestID, base::Clock::now()});
      // The servers start with the first request; an engine that never serves
      // keeps no threads for it.
      while (servers_.size() < kServers) {
        try {
          servers_.emplace_back([this] { server(); });
        } catch (const std::system_error&) {
          break;
        }
      }
      if (!servers_.empty()) {
        serveCv_.NotifyOne();
        return;
      }
      q.pop_back();
      uncountLocked(id, 1);
      if (q.empty()) serveQueue_.erase(id), std::erase(serveReady_, id);
    } else if (servingPer_[id] == 0) {
      servingPer_.erase(id);
    }
  }
  (void)peer->Peer->SendControl(EncodePieceReject(m->RequestID, "unavailable"));
}

void Pieces::server() {
  // Members take turns a piece at a time; one member is served by one server at a
  // time, so the markers and chunks of two pieces never mix on its bulk channel.
  std::string buf;  // the piece being sent, kept for the next one
  base::MutexLock lock(mu_);
  for (;;) {
    serveCv_.Wait(mu_, [this]() REQUIRES(mu_) { return life_->Done() || !serveReady_.empty(); });
    if (life_->Done()) break;
    std::string id = std::move(serveReady_.front());
    serveReady_.pop_front();
    auto& q = serveQueue_[id];
    // A request queued longer than the member waits for its piece is not sent: the
    // member has given up on it, and on a slow link sending it anyway made every
    // later piece late too.
    size_t stale = 0;
    const auto now = base::Clock::now();
    while (!q.empty() && now - q.front().Queued > kPieceWaitMost) q.pop_front(), stale++;
    uncountLocked(id, stale);
    if (q.empty()) {
      serveQueue_.erase(id);
      continue;
    }
    ServeRequest r = std::move(q.front());
    q.pop_front();
    serveBusy_.insert(id);
    lock.Unlock();
    const bool sent = serve(r.Peer, r.FileID, r.Index, r.ID, buf);
    if (buf.capacity() > kKeepServeBuffer) std::string().swap(buf);
    lock.Lock();
    serveBusy_.erase(id);
    auto it = serveQueue_.find(id);
    size_t done = 1;
    // A member that took nothing for the whole deadline is not kept waiting for:
    // what else it asked for is dropped (it asks again if it is still there).
    if (!sent && it != serveQueue_.end()) done += it->second.size(), it->second.clear();
    uncountLocked(id, done);
    if (it != serveQueue_.end()) {
      if (it->second.empty()) {
        serveQueue_.erase(it);
      } else {
        serveReady_.push_back(id);
        serveCv_.NotifyOne();
      }
    }
  }
}

void Pieces::serveManifest(const std::shared_ptr<PeerState>& peer, std::string fileID) {
  std::optional<std::vector<std::string>> cached;
  {
    base::MutexLock lock(mu_);
    if (auto it = hashCache_.find(fileID); it != hashCache_.end()) {
      cached = it->second;
    } else if (auto h = hashing_.find(fileID); h != hashing_.end()) {
      // One computation per file: this member gets the list being computed.
      if (h->second.size() < kMaxManifestWaiters) h->second.push_back(peer);
      return;
    } else if (hashing_.size() >= kMaxHashing) {
      return;  // the member asks again when its wait runs out
    } else {
      hashing_[fileID].push_back(peer);
    }
  }
  if (cached) {
    (void)peer->Peer->SendControl(EncodeManifest(fileID, *cached));
    return;
  }
  // Hashing a large file takes a while; the member's other messages go on meanwhile.
  auto answer = [this, fileID] {
    auto hashes = HashesFor(fileID);
    std::vector<std::shared_ptr<PeerState>> to;
    {
      base::MutexLock lock(mu_);
      auto it = hashing_.find(fileID);
      if (it != hashing_.end()) to = std::move(it->second), hashing_.erase(it);
    }
    if (!hashes) return;
    auto msg = EncodeManifest(fileID, *hashes);
    for (const auto& p : to) (void)p->Peer->SendControl(msg);
  };
  if (!hashers_.Go(answer)) {
    base::MutexLock lock(mu_);
    hashing_.erase(fileID);
  }
}

void Pieces::onManifest(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodeManifest(msg);
  if (!m) return;
  std::string k = peer->Peer->ID();
  k.push_back('\0');
  k += m->FileID;
  base::MutexLock lock(mu_);
  auto [lo, hi] = manifests_.equal_range(k);
  for (auto it = lo; it != hi; ++it) it->second->List.Offer(m->Hashes);
}

std::optional<LocalFile> Pieces::Local(const std::string& fileID) const {
  return find(fileID, false);
}

std::optional<LocalFile> Pieces::Offered(const std::string& fileID) const {
  return find(fileID, true);
}

std::optional<LocalFile> Pieces::find(const std::string& fileID, bool offered) const {
  for (const auto& f : hooks_.Folders()) {
    if (offered && f->IsPaused()) continue;
    for (auto& r : f->Index->FindByFileID(fileID)) {
      std::optional<index::Record> rec = std::move(r);
      if (hooks_.UnchangedOnDisk(*f, rec)) return LocalFile{f, std::move(*rec)};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Pieces::HashesFor(const std::string& fileID) {
  {
    base::MutexLock lock(mu_);
    auto it = hashCache_.find(fileID);
    if (it != hashCache_.end()) return it->second;
  }
  auto lf = Local(fileID);
  if (!lf) return std::nullopt;
  auto fd = base::OpenFileBeneath(lf->Folder->Cfg.Path, lf->Record.Path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto h = pcp::HashFd(fd->Get(), lf->Record.Size, life_.get());
  if (!h || h->Root != lf->Record.Root) return std::nullopt;
  RememberHashes(fileID, h->Hashes);
  return std::move(h->Hashes);
}

void Pieces::RememberHashes(const std::string& fileID, std::vector<std::string> hashes) {
  base::MutexLock lock(mu_);
  if (hashCache_.size() > kMaxHashCache) hashCache_.clear();
  hashCache_[fileID] = std::move(hashes);
}

bool Pieces::serve(const std::shared_ptr<PeerState>& peer, const std::string& fileID, int64_t index,
                   uint32_t id, std::string& data) {
  auto reject = [&](std::string_view reason) {
    (void)peer->Peer->SendControl(EncodePieceReject(id, reason));
    return true;
  };
  // Serving a piece is sending: a paused folder's files are not served.
  auto lf = Offered(fileID);
  const index::Record* r = lf ? &lf->Record : nullptr;
  // A piece size other than the one the size gives (a record taken in before such
  // entries were refused) could make one request read a whole file into memory.
  if (!r || r->PieceSize != pcp::PieceSize(r->Size) || index < 0 ||
      index >= pcp::PieceCount(r->Size, r->PieceSize)) {
    return reject("unavailable");
  }
  const bool relayed = peer->Peer->Relayed();
  if (relayed && r->Size > kRelayFileLimit) return reject("relay_limit");
  // The bucket serves it without spending the relay.
  if (relayed && hooks_.Cloud && hooks_.Cloud->Has(fileID)) return reject("use_cloud");
  if (relayed && RelayLeft(hooks_.Relay) <= 0) return reject("relay_quota");

  const int64_t off = index * r->PieceSize;
  const int64_t n = std::min(r->PieceSize, r->Size - off);
  auto fd = base::OpenFileBeneath(lf->Folder->Cfg.Path, r->Path, O_RDONLY);
  if (!fd) return reject("unavailable");
  // Read straight into the kept buffer, never filled with zeros first.
  bool read = true;
  // The length is taken from n: the standard library here hands the op the
  // buffer's capacity when the piece is smaller than the previous one.
  const auto want = static_cast<size_t>(n);
  data.resize_and_overwrite(want, [&](char* p, size_t) {
    for (size_t got = 0; got < want;) {
      ssize_t k = ::pread(fd->Get(), p + got, want - got, off + static_cast<int64_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        read = false;
        return got;
      }
      got += static_cast<size_t>(k);
    }
    return want;
  });
  fd->Reset(-1);
  if (!read) return reject("unavailable");

  auto ctx = base::Context::WithTimeout(life_, kServeDeadline);
  auto& p = *peer->Peer;
  bool ok = (bool)p.SendBulkText(ctx, pcp::EncodePieceMarker({"piece", id, n}));
  for (int64_t at = 0; ok && at < n; at += static_cast<int64_t>(pcp::kChunkData)) {
    auto len = std::min<int64_t>(static_cast<int64_t>(pcp::kChunkData), n - at);
    ok = (bool)p.SendBulk(ctx, pcp::FrameChunk(id, std::string_view(data).substr(at, len)));
  }
  if (ok) ok = (bool)p.SendBulkText(ctx, pcp::EncodePieceMarker({"piece-end", id, 0}));
  if (!ok) return false;
  served_++;
  servedBytes_ += static_cast<uint64_t>(n);
  if (relayed) RelayAdd(hooks_.Relay, n);
  return true;
}

base::Result<std::vector<std::string>> Pieces::RequestManifest(
    const base::Ctx& ctx, const std::shared_ptr<PeerState>& peer, const std::string& fileID) {
  const std::string member = peer->Peer->ID();
  auto w = std::make_shared<ManifestWait>();
  w->Key = member;
  w->Key.push_back('\0');
  w->Key += fileID;
  bool probe = false;
  {
    base::MutexLock lock(mu_);
    if (!mayAskLocked(member, probe)) return base::Fail(StalledError());
    manifests_.emplace(w->Key, w);
  }
  bool answered = false, ranOut = false;
  OnExit unregister{[&] {
    base::MutexLock lock(mu_);
    auto [lo, hi] = manifests_.equal_range(w->Key);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == w) {
        manifests_.erase(it);
        break;
      }
    }
    askedLocked(member, probe, answered, ranOut);
  }};
  if (auto st = peer->Peer->SendControl(EncodeManifestRequest(fileID)); !st) {
    return base::Fail(st.error());
  }
  auto list = w->List.PopUntil(ctx, base::Clock::now() + kManifestWait);
  if (list) {
    answered = true;
    return std::move(*list);
  }
  if (ctx->Done()) return base::Fail(ctx->Err());
  ranOut = true;
  return base::Fail("no piece list in time");
}

base::Result<std::string> Pieces::RequestPiece(const base::Ctx& ctx,
                                               const std::shared_ptr<PeerState>& peer,
                                               const std::string& fileID, int64_t index,
                                               int64_t length) {
  auto w = std::make_shared<PieceWait>();
  w->PeerID = peer->Peer->ID();
  w->Expect = length;
  uint32_t id;
  bool probe = false;
  {
    base::MutexLock lock(mu_);
    id = ++nextID_;
    waits_[id] = w;  // from here a member that leaves ends this wait too
  }
  bool answered = false, ranOut = false, counted = false;
  OnExit unregister{[&] {
    base::MutexLock lock(mu_);
    auto it = waits_.find(id);
    if (it != waits_.end() && it->second == w) waits_.erase(it);
    if (!counted) return;
    askedLocked(w->PeerID, probe, answered, ranOut);
    if (auto a = asking_.find(w->PeerID); a != asking_.end()) {
      a->second.Count--, a->second.Bytes -= length;
      if (a->second.Count == 0) asking_.erase(a);
    }
    askCv_.NotifyAll();
  }};
  {
    base::MutexLock lock(mu_);
    // A slot among the requests out to this member; the piece's own wait starts
    // once it is sent.
    for (;;) {
      if (w->Done.Size() > 0) {
        auto r = w->Done.TryPop();  // the member left
        return base::Fail(r && r->Err ? *r->Err : base::Error("the device left"));
      }
      auto a = asking_.find(w->PeerID);
      if (a == asking_.end() ||
          (a->second.Count < kMaxAskingPerMember && a->second.Bytes + length <= kMaxAskingBytes)) {
        break;
      }
      if (ctx->Done()) return base::Fail(ctx->Err());
      askCv_.WaitFor(mu_, kAskPoll);
    }
    if (!mayAskLocked(w->PeerID, probe)) return base::Fail(StalledError());
    Asking& a = asking_[w->PeerID];
    a.Count++, a.Bytes += length;
    counted = true;
  }
  if (auto st = peer->Peer->SendControl(EncodePieceRequest(fileID, index, id)); !st) {
    return base::Fail(st.error());
  }
  const auto sent = base::Clock::now();
  auto r = w->Done.PopUntil(ctx, sent + kPieceWait);
  while (!r && !ctx->Done()) {
    base::Clock::time_point last;
    {
      base::MutexLock lock(mu_);
      auto it = lastDelivery_.find(w->PeerID);
      if (it == lastDelivery_.end() || it->second.ID > id) break;
      last = it->second.At;
    }
    const auto until = std::min(last + kPieceWait, sent + kPieceWaitMost);
    if (until <= base::Clock::now()) break;
    r = w->Done.PopUntil(ctx, until);
  }
  // Any answer counts, a refusal or a wrong piece too: only silence stalls.
  answered = r.has_value();
  ranOut = !r && !ctx->Done();
  if (r) {
    if (r->Err) return base::Fail(*r->Err);
    return std::move(r->Data);
  }
  if (ctx->Done()) return base::Fail(ctx->Err());
  (void)peer->Peer->SendControl(EncodePieceCancel(id));
  return base::Fail("piece timed out");
}

bool Pieces::mayAskLocked(const std::string& id, bool& probe) {
  auto it = stalled_.find(id);
  if (it == stalled_.end()) return true;
  if (it->second) return false;
  it->second = probe = true;
  return true;
}

void Pieces::askedLocked(const std::string& id, bool probe, bool answered, bool ranOut) {
  if (answered) {
    stalled_.erase(id);
  } else if (ranOut) {
    stalled_[id] = false;
  } else if (auto it = stalled_.find(id); probe && it != stalled_.end()) {
    it->second = false;
  }
}

void Pieces::OnBulk(const std::string& peerID, bool text, std::string_view bytes) {
  if (text) {
    onBulkText(peerID, bytes);
  } else {
    onBulkChunk(peerID, bytes);
  }
}

void Pieces::onBulkText(const std::string& peerID, std::string_view text) {
  auto m = pcp::DecodePieceMarker(text);
  if (!m) return;
  base::MutexLock lock(mu_);
  auto it = waits_.find(m->RequestID);
  if (it == waits_.end() || it->second->PeerID != peerID) return;
  PieceWait& w = *it->second;
  lastDelivery_[peerID] = {base::Clock::now(), m->RequestID};
  if (m->T == "piece") {
    if (m->Size != w.Expect) {
      // The sender chose the length: only the one the entry gives is reserved.
      w.Done.Offer(PieceResult{{}, base::Error("piece has the wrong length")});
      return;
    }
    w.Size = m->Size;
    w.Buf.clear();
    w.Buf.reserve(static_cast<size_t>(m->Size));
  } else if (m->T == "piece-end") {
    if (w.Size < 0 || w.Size != static_cast<int64_t>(w.Buf.size())) {
      w.Done.Offer(PieceResult{{}, base::Error("piece arrived incomplete")});
    } else {
      w.Done.Offer(PieceResult{std::move(w.Buf), std::nullopt});
      w.Buf.clear();
    }
  }
}

void Pieces::onBulkChunk(const std::string& peerID, std::string_view bytes) {
  auto c = pcp::UnframeChunk(bytes);
  if (!c) return;
  base::MutexLock lock(mu_);
  auto it = waits_.find(c->ID);
  if (it == waits_.end() || it->second->PeerID != peerID) return;
  PieceWait& w = *it->second;
  if (w.Size < 0 || static_cast<int64_t>(w.Buf.size() + c->Data.size()) > w.Size) return;
  w.Buf.append(c->Data);
}

void Pieces::deliver(const std::string& peerID, uint32_t id, PieceResult result) {
  base::MutexLock lock(mu_);
  auto it = waits_.find(id);
  if (it == waits_.end() || it->second->PeerID != peerID) return;
  lastDelivery_[peerID] = {base::Clock::now(), id};
  it->second->Done.Offer(std::move(result));
}

void Pieces::uncountLocked(const std::string& peerID, size_t n) {
  servingAll_ -= n;
  if ((servingPer_[peerID] -= n) == 0) servingPer_.erase(peerID);
}

void Pieces::dropQueued(const std::string& peerID, uint32_t requestID) {
  base::MutexLock lock(mu_);
  auto q = serveQueue_.find(peerID);
  if (q == serveQueue_.end()) return;
  auto r = std::ranges::find(q->second, requestID, &ServeRequest::ID);
  if (r == q->second.end()) return;
  q->second.erase(r);
  uncountLocked(peerID, 1);
  if (q->second.empty()) {
    serveQueue_.erase(q);
    std::erase(serveReady_, peerID);
  }
}

void Pieces::PeerGone(const std::string& peerID) {
  base::MutexLock lock(mu_);
  for (auto& [id, w] : waits_) {
    if (w->PeerID == peerID) w->Done.Offer(PieceResult{{}, base::Error("the device left")});
  }
  // Its piece lists never come either: a download asking for one tries another
  // member, or fails and is retried, instead of waiting out the list's deadline.
  const std::string prefix = peerID + '\0';
  for (auto it = manifests_.lower_bound(prefix);
       it != manifests_.end() && it->first.starts_with(prefix); ++it) {
    it->second->List.Offer(base::Fail("the device left"));
  }
  stalled_.erase(peerID);
  lastDelivery_.erase(peerID);
  askCv_.NotifyAll();  // requests waiting for their turn with it end now
  // Its queued requests are dropped; the one being sent ends with its channel.
  if (auto q = serveQueue_.find(peerID); q != serveQueue_.end() && !q->second.empty()) {
    const size_t n = q->second.size();
    uncountLocked(peerID, n);
    serveQueue_.erase(q);
    std::erase(serveReady_, peerID);
  }
}

}  // namespace veltrane::engine
