// The piece protocol: piece lists, pieces on the bulk channel, holdings, and both
// the requesting and the serving side.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "engine/piece_messages.h"
#include "engine/safe_fs.h"
#include "engine/transfers.h"
#include "pcp/digest.h"
#include "pcp/framing.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxHolding = 20000;    // files in one member's holdings
constexpr size_t kMaxHashCache = 256;    // piece lists kept before the cache is emptied
constexpr size_t kMaxReason = 40;
constexpr auto kManifestWait = 20s;
constexpr auto kPieceWait = 30s;
constexpr auto kServeDeadline = 30s;

// Removes its entry from a map under a lock when it goes.
template <typename Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <typename Fn>
OnExit(Fn) -> OnExit<Fn>;

}  // namespace

void Transfers::OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                          std::string_view message) {
  if (type == "have") {
    onHave(peer, message);
  } else if (type == "manifest") {
    onManifest(peer, message);
  } else if (type == "have-request") {
    auto id = DecodeFileIdMsg(message);
    if (id && localFile(*id)) (void)peer->peer->SendControl(EncodeHaveAll(*id));
  } else if (type == "piece-reject") {
    auto m = DecodePieceReject(message);
    if (!m) return;
    deliver(peer->peer->ID(), m->requestId,
            PieceResult{{}, base::Error("refused: " + m->reason.substr(0, kMaxReason))});
  } else if (type == "piece-request") {
    servePiece(peer, message);
  } else if (type == "manifest-request") {
    auto id = DecodeFileIdMsg(message);
    if (id) serveManifest(peer, std::move(*id));
  } else if (type == "cloud-request") {
    onCloudRequest(peer, message);
  } else if (type == "cloud-source") {
    onCloudSource(message);
  } else if (type == "cloud-put-request") {
    onCloudPutRequest(peer, message);
  } else if (type == "cloud-put-done") {
    onCloudPutDone(peer, message);
  } else if (type == "cloud-put-failed") {
    onCloudPutFailed(peer, message);
  }
}

void Transfers::servePiece(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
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
      q.push_back({peer, std::move(m->fileId), m->index, m->requestId});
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
      servingAll_--;
      if (--servingPer_[id] == 0) servingPer_.erase(id);
      if (q.empty()) serveQueue_.erase(id), std::erase(serveReady_, id);
    } else if (servingPer_[id] == 0) {
      servingPer_.erase(id);
    }
  }
  (void)peer->peer->SendControl(EncodePieceReject(m->requestId, "unavailable"));
}

void Transfers::server() {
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
    ServeRequest r = std::move(q.front());
    q.pop_front();
    serveBusy_.insert(id);
    lock.unlock();
    const bool sent = serve(r.peer, r.fileId, r.index, r.id, buf);
    if (buf.capacity() > kKeepServeBuffer) std::string().swap(buf);
    lock.lock();
    serveBusy_.erase(id);
    auto it = serveQueue_.find(id);
    size_t done = 1;
    // A member that took nothing for the whole deadline is not kept waiting for:
    // what else it asked for is dropped (it asks again if it is still there).
    if (!sent && it != serveQueue_.end()) done += it->second.size(), it->second.clear();
    servingAll_ -= done;
    if ((servingPer_[id] -= done) == 0) servingPer_.erase(id);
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

void Transfers::serveManifest(const std::shared_ptr<PeerState>& peer, std::string file_id) {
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
  if (!serving_.Go(answer)) {
    std::lock_guard lock(mu_);
    hashing_.erase(file_id);
  }
}

void Transfers::onManifest(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodeManifest(msg);
  if (!m) return;
  std::string k = peer->peer->ID();
  k.push_back('\0');
  k += m->fileId;
  std::lock_guard lock(mu_);
  auto [lo, hi] = manifests_.equal_range(k);
  for (auto it = lo; it != hi; ++it) it->second->list.Offer(m->hashes);
}

void Transfers::onHave(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodeHave(msg);
  if (!m) return;
  {
    std::lock_guard lock(*hooks_.engineMu);
    auto& have = peer->have;
    auto it = have.find(m->fileId);
    if (m->all) {
      if (it != have.end()) {
        it->second = Holding{true, {}};
      } else if (have.size() < kMaxHolding) {
        have.emplace(m->fileId, Holding{true, {}});
      }
    } else if (m->pieces) {
      if (m->pieces->empty()) {
        if (it != have.end()) have.erase(it);
      } else if (m->pieces->size() <= kMaxHavePieces) {
        if (it == have.end() && have.size() < kMaxHolding) {
          it = have.emplace(m->fileId, Holding{}).first;
        }
        if (it != have.end() && !it->second.all) {
          for (int64_t n : *m->pieces) {
            if (n >= 0 && n < static_cast<int64_t>(kMaxHavePieces)) {
              it->second.bits.insert(static_cast<int>(n));
            }
          }
        }
      }
    }
  }
  Kick();
}

std::optional<Transfers::LocalFile> Transfers::localFile(const std::string& file_id) const {
  for (const auto& f : hooks_.folders()) {
    for (auto& r : f->index->FindByFileID(file_id)) {
      std::optional<index::Record> rec = std::move(r);
      if (hooks_.unchangedOnDisk(*f, rec)) return LocalFile{f, std::move(*rec)};
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> Transfers::HashesFor(const std::string& file_id) {
  {
    std::lock_guard lock(mu_);
    auto it = hashCache_.find(file_id);
    if (it != hashCache_.end()) return it->second;
  }
  auto lf = localFile(file_id);
  if (!lf) return std::nullopt;
  auto fd = OpenFileBeneath(lf->folder->cfg.Path, lf->record.Path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto h = pcp::HashFd(fd->get(), lf->record.Size, life_.get());
  if (!h || h->root != lf->record.Root) return std::nullopt;
  RememberHashes(file_id, h->hashes);
  return std::move(h->hashes);
}

void Transfers::RememberHashes(const std::string& file_id, std::vector<std::string> hashes) {
  std::lock_guard lock(mu_);
  if (hashCache_.size() > kMaxHashCache) hashCache_.clear();
  hashCache_[file_id] = std::move(hashes);
}

bool Transfers::serve(const std::shared_ptr<PeerState>& peer, const std::string& file_id,
                      int64_t index, uint32_t id, std::string& data) {
  auto reject = [&](std::string_view reason) {
    (void)peer->peer->SendControl(EncodePieceReject(id, reason));
    return true;
  };
  auto lf = localFile(file_id);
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
  if (relayed && cloud() && cloud()->Has(file_id)) return reject("use_cloud");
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

base::Result<std::vector<std::string>> Transfers::RequestManifest(
    const base::Ctx& ctx, const std::shared_ptr<PeerState>& peer, const std::string& file_id) {
  auto w = std::make_shared<ManifestWait>();
  w->key = peer->peer->ID();
  w->key.push_back('\0');
  w->key += file_id;
  {
    std::lock_guard lock(mu_);
    manifests_.emplace(w->key, w);
  }
  OnExit unregister{[&] {
    std::lock_guard lock(mu_);
    auto [lo, hi] = manifests_.equal_range(w->key);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == w) {
        manifests_.erase(it);
        break;
      }
    }
  }};
  if (auto st = peer->peer->SendControl(EncodeManifestRequest(file_id)); !st) {
    return std::unexpected(st.error());
  }
  auto list = w->list.PopUntil(ctx, base::Clock::now() + kManifestWait);
  if (list) return std::move(*list);
  if (ctx->Done()) return base::Fail(ctx->Err());
  return base::Fail("no piece list in time");
}

base::Result<std::string> Transfers::RequestPiece(const base::Ctx& ctx,
                                                  const std::shared_ptr<PeerState>& peer,
                                                  const std::string& file_id, int64_t index,
                                                  int64_t length) {
  auto w = std::make_shared<PieceWait>();
  w->peerID = peer->peer->ID();
  w->expect = length;
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    id = ++nextID_;
    waits_[id] = w;
  }
  OnExit unregister{[&] {
    std::lock_guard lock(mu_);
    auto it = waits_.find(id);
    if (it != waits_.end() && it->second == w) waits_.erase(it);
  }};
  if (auto st = peer->peer->SendControl(EncodePieceRequest(file_id, index, id)); !st) {
    return std::unexpected(st.error());
  }
  auto r = w->done.PopUntil(ctx, base::Clock::now() + kPieceWait);
  if (r) {
    if (r->err) return std::unexpected(*r->err);
    return std::move(r->data);
  }
  if (ctx->Done()) return base::Fail(ctx->Err());
  (void)peer->peer->SendControl(EncodePieceCancel(id));
  return base::Fail("piece timed out");
}

void Transfers::OnBulk(const std::string& peer_id, bool text, std::string_view bytes) {
  if (text) {
    onBulkText(peer_id, bytes);
  } else {
    onBulkChunk(peer_id, bytes);
  }
}

void Transfers::onBulkText(const std::string& peer_id, std::string_view text) {
  auto m = pcp::DecodePieceMarker(text);
  if (!m) return;
  std::lock_guard lock(mu_);
  auto it = waits_.find(m->requestId);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  PieceWait& w = *it->second;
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

void Transfers::onBulkChunk(const std::string& peer_id, std::string_view bytes) {
  auto c = pcp::UnframeChunk(bytes);
  if (!c) return;
  std::lock_guard lock(mu_);
  auto it = waits_.find(c->id);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  PieceWait& w = *it->second;
  if (w.size < 0 || static_cast<int64_t>(w.buf.size() + c->data.size()) > w.size) return;
  w.buf.append(c->data);
}

void Transfers::deliver(const std::string& peer_id, uint32_t id, PieceResult result) {
  std::lock_guard lock(mu_);
  auto it = waits_.find(id);
  if (it == waits_.end() || it->second->peerID != peer_id) return;
  it->second->done.Offer(std::move(result));
}

void Transfers::PeerGone(const std::string& peer_id) {
  std::lock_guard lock(mu_);
  for (auto& [id, w] : waits_) {
    if (w->peerID == peer_id) w->done.Offer(PieceResult{{}, base::Error("the device left")});
  }
  // Its queued requests are dropped; the one being sent ends with its channel.
  if (auto q = serveQueue_.find(peer_id); q != serveQueue_.end() && !q->second.empty()) {
    const size_t n = q->second.size();
    servingAll_ -= n;
    if ((servingPer_[peer_id] -= n) == 0) servingPer_.erase(peer_id);
    serveQueue_.erase(q);
    std::erase(serveReady_, peer_id);
  }
}

}  // namespace veltrane::engine
