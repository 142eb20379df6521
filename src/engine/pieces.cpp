// The piece protocol: piece lists, pieces on the bulk channel, holdings, and both
// the requesting and the serving side.
#include "engine/pieces.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/piece_messages.h"
#include "engine/safe_fs.h"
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
template <typename Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <typename Fn>
OnExit(Fn) -> OnExit<Fn>;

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
    std::lock_guard lock(mu_);
    serveCv_.notify_all();
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  hashers_.Wait();
}

bool Pieces::OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                       std::string_view message) {
  if (type == "have") {
    if (auto m = DecodeHave(message)) {
      hooks_.peers->Have(*peer, *m);
      if (hooks_.held) hooks_.held();
    }
  } else if (type == "manifest") {
    onManifest(peer, message);
  } else if (type == "have-request") {
    auto id = DecodeFileIdMsg(message);
    if (id && Local(*id)) (void)peer->peer->SendControl(EncodeHaveAll(*id));
  } else if (type == "piece-reject") {
    if (auto m = DecodePieceReject(message)) {
      deliver(peer->peer->ID(), m->RequestID,
              PieceResult{{}, base::Error("refused: " + m->reason.substr(0, kMaxReason))});
    }
  } else if (type == "piece-request") {
    servePiece(peer, message);
  } else if (type == "piece-cancel") {
    if (auto id = DecodePieceCancel(message)) dropQueued(peer->peer->ID(), *id);
  } else if (type == "manifest-request") {
    auto id = DecodeFileIdMsg(message);
    if (id) serveManifest(peer, std::move(*id));
  } else {
    return false;
  }
  return true;
}

void Pieces::servePiece(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodePieceRequest(msg);
  if (!m) return;
  const std::string id = peer->peer->ID();
  {
    // Each request waits in memory until a server takes it, and a server holds a
    // piece while sending it: beyond a bound, requests are refused, so that no
    // member can exhaust memory or keep the others waiting long.
    std::lock_guard lock(mu_);
    if (!life_->Done() && servingAll_ < kMaxServing && servingPer_[id] < kMaxServingPerMember) {
      servingAll_++, servingPer_[id]++;
      auto& q = serveQueue_[id];
      if (q.empty() && !serveBusy_.contains(id)) serveReady_.push_back(id);
      q.push_back({peer, std::move(m->FileID), m->index, m->RequestID, base::Clock::now()});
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
        serveCv_.notify_one();
        return;
      }
      q.pop_back();
      uncountLocked(id, 1);
      if (q.empty()) serveQueue_.erase(id), std::erase(serveReady_, id);
    } else if (servingPer_[id] == 0) {
      servingPer_.erase(id);
    }
  }
  (void)peer->peer->SendControl(EncodePieceReject(m->RequestID, "unavailable"));
}

void Pieces::server() {
  // Members take turns a piece at a time; one member is served by one server at a
  // time, so the markers and chunks of two pieces never mix on its bulk channel.
  std::string buf;  // the piece being sent, kept for the next one
  std::unique_lock lock(mu_);
  for (;;) {
    serveCv_.wait(lock, [this] { return life_->Done() || !serveReady_.empty(); });
    if (life_->Done()) break;
    std::string id = std::move(serveReady_.front());
    serveReady_.pop_front();
    auto& q = serveQueue_[id];
    // A request queued longer than the member waits for its piece is not sent: the
    // member has given up on it, and on a slow link sending it anyway made every
    // later piece late too.
    size_t stale = 0;
    const auto now = base::Clock::now();
    while (!q.empty() && now - q.front().queued > kPieceWaitMost) q.pop_front(), stale++;
    uncountLocked(id, stale);
    if (q.empty()) {
      serveQueue_.erase(id);
      continue;
    }
    ServeRequest r = std::move(q.front());
    q.pop_front();
    serveBusy_.insert(id);
    lock.unlock();
    const bool sent = serve(r.peer, r.FileID, r.index, r.id, buf);
    if (buf.capacity() > kKeepServeBuffer) std::string().swap(buf);
    lock.lock();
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
        serveCv_.notify_one();
      }
    }
  }
}

void Pieces::serveManifest(const std::shared_ptr<PeerState>& peer, std::string file_id) {
  std::optional<std::vector<std::string>> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = hashCache_.find(file_id); it != hashCache_.end()) {
      cached = it->second;
    } else if (auto h = hashing_.find(file_id); h != hashing_.end()) {
      // One computation per file: this member gets the list being computed.
      if (h->second.size() < kMaxManifestWaiters) h->second.push_back(peer);
      return;
    } else if (hashing_.size() >= kMaxHashing) {
      return;  // the member asks again when its wait runs out
    } else {
      hashing_[file_id].push_back(peer);
    }
  }
  if (cached) {
    (void)peer->peer->SendControl(EncodeManifest(file_id, *cached));
    return;
  }
  // Hashing a large file takes a while; the member's other messages go on meanwhile.
  auto answer = [this, file_id] {
    auto hashes = HashesFor(file_id);
    std::vector<std::shared_ptr<PeerState>> to;
    {
      std::lock_guard lock(mu_);
      auto it = hashing_.find(file_id);
      if (it != hashing_.end()) to = std::move(it->second), hashing_.erase(it);
    }
    if (!hashes) return;
    auto msg = EncodeManifest(file_id, *hashes);
    for (const auto& p : to) (void)p->peer->SendControl(msg);
  };
  if (!hashers_.Go(answer)) {
    std::lock_guard lock(mu_);
    hashing_.erase(file_id);
  }
}

void Pieces::onManifest(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodeManifest(msg);
  if (!m) return;
  std::string k = peer->peer->ID();
  k.push_back('\0');
  k += m->FileID;
  std::lock_guard lock(mu_);
  auto [lo, hi] = manifests_.equal_range(k);
  for (auto it = lo; it != hi; ++it) it->second->list.Offer(m->hashes);
}

std::optional<LocalFile> Pieces::Local(const std::string& file_id) const {
  for (const auto& f : hooks_.folders()) {
    for (auto& r : f->index->FindByFileID(file_id)) {
      std::optional<index::Record> rec = std::move(r);
      if (hooks_.unchangedOnDisk(*f, rec)) return LocalFile{f, std::move(*rec)};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Pieces::HashesFor(const std::string& file_id) {
  {
    std::lock_guard lock(mu_);
    auto it = hashCache_.find(file_id);
    if (it != hashCache_.end()) return it->second;
  }
  auto lf = Local(file_id);
  if (!lf) return std::nullopt;
  auto fd = OpenFileBeneath(lf->folder->cfg.Path, lf->record.Path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto h = pcp::HashFd(fd->get(), lf->record.Size, life_.get());
  if (!h || h->root != lf->record.Root) return std::nullopt;
  RememberHashes(file_id, h->hashes);
  return std::move(h->hashes);
}

void Pieces::RememberHashes(const std::string& file_id, std::vector<std::string> hashes) {
  std::lock_guard lock(mu_);
  if (hashCache_.size() > kMaxHashCache) hashCache_.clear();
  hashCache_[file_id] = std::move(hashes);
}

bool Pieces::serve(const std::shared_ptr<PeerState>& peer, const std::string& file_id,
                   int64_t index, uint32_t id, std::string& data) {
  auto reject = [&](std::string_view reason) {
    (void)peer->peer->SendControl(EncodePieceReject(id, reason));
    return true;
  };
  auto lf = Local(file_id);
  const index::Record* r = lf ? &lf->record : nullptr;
  // A piece size other than the one the size gives (a record taken in before such
  // entries were refused) could make one request read a whole file into memory.
  if (!r || r->PieceSize != pcp::PieceSize(r->Size) || index < 0 ||
      index >= pcp::PieceCount(r->Size, r->PieceSize)) {
    return reject("unavailable");
  }
  const bool relayed = peer->peer->Relayed();
  if (relayed && r->Size > kRelayFileLimit) return reject("relay_limit");
  // The bucket serves it without spending the relay.
  if (relayed && hooks_.cloud && hooks_.cloud->Has(file_id)) return reject("use_cloud");
  if (relayed && RelayLeft(hooks_.relay) <= 0) return reject("relay_quota");

  const int64_t off = index * r->PieceSize;
  const int64_t n = std::min(r->PieceSize, r->Size - off);
  auto fd = OpenFileBeneath(lf->folder->cfg.Path, r->Path, O_RDONLY);
  if (!fd) return reject("unavailable");
  // Read straight into the kept buffer, never filled with zeros first.
  bool read = true;
  // The length is taken from n: the standard library here hands the op the
  // buffer's capacity when the piece is smaller than the previous one.
  const auto want = static_cast<size_t>(n);
  data.resize_and_overwrite(want, [&](char* p, size_t) {
    for (size_t got = 0; got < want;) {
      ssize_t k = ::pread(fd->get(), p + got, want - got, off + static_cast<int64_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        read = false;
        return got;
      }
      got += static_cast<size_t>(k);
    }
    return want;
  });
  fd->reset(-1);
  if (!read) return reject("unavailable");

  auto ctx = base::Context::WithTimeout(life_, kServeDeadline);
  auto& p = *peer->peer;
  bool ok = (bool)p.SendBulkText(ctx, pcp::EncodePieceMarker({"piece", id, n}));
  for (int64_t at = 0; ok && at < n; at += static_cast<int64_t>(pcp::kChunkData)) {
    auto len = std::min<int64_t>(static_cast<int64_t>(pcp::kChunkData), n - at);
    ok = (bool)p.SendBulk(ctx, pcp::FrameChunk(id, std::string_view(data).substr(at, len)));
  }
  if (ok) ok = (bool)p.SendBulkText(ctx, pcp::EncodePieceMarker({"piece-end", id, 0}));
  if (!ok) return false;
  served_++;
  servedBytes_ += static_cast<uint64_t>(n);
  if (relayed) RelayAdd(hooks_.relay, n);
  return true;
}

base::Result<std::vector<std::string>> Pieces::RequestManifest(
    const base::Ctx& ctx, const std::shared_ptr<PeerState>& peer, const std::string& file_id) {
  const std::string member = peer->peer->ID();
  auto w = std::make_shared<ManifestWait>();
  w->key = member;
  w->key.push_back('\0');
  w->key += file_id;
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    if (!mayAskLocked(member, probe)) return base::Fail(StalledError());
    manifests_.emplace(w->key, w);
  }
  bool answered = false, ranOut = false;
  OnExit unregister{[&] {
    std::lock_guard lock(mu_);
    auto [lo, hi] = manifests_.equal_range(w->key);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == w) {
        manifests_.erase(it);
        break;
      }
    }
    askedLocked(member, probe, answered, ranOut);
  }};
  if (auto st = peer->peer->SendControl(EncodeManifestRequest(file_id)); !st) {
    return base::Fail(st.error());
  }
  auto list = w->list.PopUntil(ctx, base::Clock::now() + kManifestWait);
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
                                               const std::string& file_id, int64_t index,
                                               int64_t length) {
  auto w = std::make_shared<PieceWait>();
  w->peerID = peer->peer->ID();
  w->expect = length;
  uint32_t id;
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    waits_[id] = w;  // from here a member that leaves ends this wait too
  }
  bool answered = false, ranOut = false, counted = false;
  OnExit unregister{[&] {
    std::lock_guard lock(mu_);
    auto it = waits_.find(id);
    if (it != waits_.end() && it->second == w) waits_.erase(it);
    if (!counted) return;
    askedLocked(w->peerID, probe, answered, ranOut);
    if (auto a = asking_.find(w->peerID); a != asking_.end()) {
      a->second.count--, a->second.bytes -= length;
      if (a->second.count == 0) asking_.erase(a);
    }
    askCv_.notify_all();
  }};
  {
    std::unique_lock lock(mu_);
    // A slot among the requests out to this member; the piece's own wait starts
    // once it is sent.
    for (;;) {
      if (w->done.Size() > 0) {
        auto r = w->done.TryPop();  // the member left
        return base::Fail(r && r->err ? *r->err : base::Error("the device left"));
      }
      auto a = asking_.find(w->peerID);
      if (a == asking_.end() ||
          (a->second.count < kMaxAskingPerMember && a->second.bytes + length <= kMaxAskingBytes)) {
        break;
      }
      if (ctx->Done()) return base::Fail(ctx->Err());
      askCv_.wait_for(lock, kAskPoll);
    }
    if (!mayAskLocked(w->peerID, probe)) return base::Fail(StalledError());
    Asking& a = asking_[w->peerID];
    a.count++, a.bytes += length;
    counted = true;
  }
  if (auto st = peer->peer->SendControl(EncodePieceRequest(file_id, index, id)); !st) {
    return base::Fail(st.error());
  }
  const auto sent = base::Clock::now();
  auto r = w->done.PopUntil(ctx, sent + kPieceWait);
  while (!r && !ctx->Done()) {
    base::Clock::time_point last;
    {
      std::lock_guard lock(mu_);
      auto it = lastDelivery_.find(w->peerID);
      if (it == lastDelivery_.end() || it->second.id > id) break;
      last = it->second.at;
    }
    const auto until = std::min(last + kPieceWait, sent + kPieceWaitMost);
    if (until <= base::Clock::now()) break;
    r = w->done.PopUntil(ctx, until);
  }
  // Any answer counts, a refusal or a wrong piece too: only silence stalls.
  answered = r.has_value();
  ranOut = !r && !ctx->Done();
  if (r) {
    if (r->err) return base::Fail(*r->err);
    return std::move(r->data);
  }
  if (ctx->Done()) return base::Fail(ctx->Err());
  (void)peer->peer->SendControl(EncodePieceCancel(id));
  return base::Fail("piece timed out");
}

bool Pieces::mayAskLocked(const std::string& id, bool& probe) {
  auto it = stalled_.find(id);
  if (it == stalled_.end()) return true;
  if (it->second) return false;
  it->second = probe = true;
  return true;
}

void Pieces::askedLocked(const std::string& id, bool probe, bool answered, bool ran_out) {
  if (answered) {
    stalled_.erase(id);
  } else if (ran_out) {
    stalled_[id] = false;
  } else if (auto it = stalled_.find(id); probe && it != stalled_.end()) {
    it->second = false;
  }
}

void Pieces::OnBulk(const std::string& peer_id, bool text, std::string_view bytes) {
  if (text) {
    onBulkText(peer_id, bytes);
  } else {
    onBulkChunk(peer_id, bytes);
  }
}

void Pieces::onBulkText(const std::string& peer_id, std::string_view text) {
  auto m = pcp::DecodePieceMarker(text);
  if (!m) return;
  std::lock_guard lock(mu_);
  auto it = waits_.find(m->RequestID);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  PieceWait& w = *it->second;
  lastDelivery_[peer_id] = {base::Clock::now(), m->RequestID};
  if (m->t == "piece") {
    if (m->size != w.expect) {
      // The sender chose the length: only the one the entry gives is reserved.
      w.done.Offer(PieceResult{{}, base::Error("piece has the wrong length")});
      return;
    }
    w.size = m->size;
    w.buf.clear();
    w.buf.reserve(static_cast<size_t>(m->size));
  } else if (m->t == "piece-end") {
    if (w.size < 0 || w.size != static_cast<int64_t>(w.buf.size())) {
      w.done.Offer(PieceResult{{}, base::Error("piece arrived incomplete")});
    } else {
      w.done.Offer(PieceResult{std::move(w.buf), std::nullopt});
      w.buf.clear();
    }
  }
}

void Pieces::onBulkChunk(const std::string& peer_id, std::string_view bytes) {
  auto c = pcp::UnframeChunk(bytes);
  if (!c) return;
  std::lock_guard lock(mu_);
  auto it = waits_.find(c->id);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  PieceWait& w = *it->second;
  if (w.size < 0 || static_cast<int64_t>(w.buf.size() + c->data.size()) > w.size) return;
  w.buf.append(c->data);
}

void Pieces::deliver(const std::string& peer_id, uint32_t id, PieceResult result) {
  std::lock_guard lock(mu_);
  auto it = waits_.find(id);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  lastDelivery_[peer_id] = {base::Clock::now(), id};
  it->second->done.Offer(std::move(result));
}

void Pieces::uncountLocked(const std::string& peer_id, size_t n) {
  servingAll_ -= n;
  if ((servingPer_[peer_id] -= n) == 0) servingPer_.erase(peer_id);
}

void Pieces::dropQueued(const std::string& peer_id, uint32_t request_id) {
  std::lock_guard lock(mu_);
  auto q = serveQueue_.find(peer_id);
  if (q == serveQueue_.end()) return;
  auto r = std::ranges::find(q->second, request_id, &ServeRequest::id);
  if (r == q->second.end()) return;
  q->second.erase(r);
  uncountLocked(peer_id, 1);
  if (q->second.empty()) {
    serveQueue_.erase(q);
    std::erase(serveReady_, peer_id);
  }
}

void Pieces::PeerGone(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  for (auto& [id, w] : waits_) {
    if (w->peerID == peer_id) w->done.Offer(PieceResult{{}, base::Error("the device left")});
  }
  // Its piece lists never come either: a download asking for one tries another
  // member, or fails and is retried, instead of waiting out the list's deadline.
  const std::string prefix = peer_id + '\0';
  for (auto it = manifests_.lower_bound(prefix);
       it != manifests_.end() && it->first.starts_with(prefix); ++it) {
    it->second->list.Offer(base::Fail("the device left"));
  }
  stalled_.erase(peer_id);
  lastDelivery_.erase(peer_id);
  askCv_.notify_all();  // requests waiting for their turn with it end now
  // Its queued requests are dropped; the one being sent ends with its channel.
  if (auto q = serveQueue_.find(peer_id); q != serveQueue_.end() && !q->second.empty()) {
    const size_t n = q->second.size();
    uncountLocked(peer_id, n);
    serveQueue_.erase(q);
    std::erase(serveReady_, peer_id);
  }
}

}  // namespace veltrane::engine
