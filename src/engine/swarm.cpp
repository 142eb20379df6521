// The swarm download: a file's pieces from several members at once into a part
// file that survives interruptions, every piece checked against the piece list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <unordered_map>

#include "engine/safe_fs.h"
#include "engine/swarm.h"
#include "engine/transfers.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr size_t kDeadAfter = 3;      // failed pieces before a source is given no more
constexpr int kWorkersWhole = 8;      // per direct member that has the whole file
constexpr int kWorkersPartial = 4;    // per relayed member or one with some pieces
constexpr auto kWakeEvery = 500ms;    // new sources and the end of ctx are seen this often

}  // namespace

struct Transfers::Source {
  std::shared_ptr<PeerState> peer;
  bool whole = false;  // it has every piece; fixed when made
  std::set<int64_t> failed;
  bool dead = false;
};


std::vector<std::shared_ptr<PeerState>> Transfers::Sources(const std::string& root) const {
  const auto fid = pcp::FileID(root);
  std::vector<std::shared_ptr<PeerState>> match;
  auto peers = hooks_.peers();
  {
    std::lock_guard lock(*hooks_.engineMu);
    for (const auto& p : peers) {
      if (p->roots->contains(root) || p->have.contains(fid)) match.push_back(p);
    }
  }
  std::stable_partition(match.begin(), match.end(),
                        [](const auto& p) { return !p->peer->Relayed(); });
  return match;
}

std::pair<bool, base::Status> Transfers::download(const base::Ctx& ctx,
                                                  const std::shared_ptr<FolderState>& folder,
                                                  const std::string& part_rel,
                                                  const index::Entry& entry) {
  const std::string fid = pcp::FileID(entry.Root);
  std::vector<std::shared_ptr<PeerState>> direct, relayed;
  for (auto& p : Sources(entry.Root)) (p->peer->Relayed() ? relayed : direct).push_back(p);
  const bool storage = cloud() && cloud()->client();
  const bool incoming = storage && cloud()->IsIncoming(fid);
  hooks_.log.Debug("fetch sources", {{"path", entry.Path},
                                     {"direct", static_cast<unsigned long>(direct.size())},
                                     {"relayed", static_cast<unsigned long>(relayed.size())},
                                     {"incoming", incoming}});
  base::Status kept;
  // A page's upload in the mailbox comes first: it is what the page offered.
  if (incoming) {
    auto [got, st] = fromOwnStorage(ctx, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    kept = st;
  }
  if (!direct.empty()) {
    auto st = swarmDownload(ctx, std::move(direct), *folder, part_rel, entry);
    if (st) return {true, base::Ok()};
    kept = st;
  }
  if (!incoming && !ctx->Done()) {
    auto [got, st] = fromOwnStorage(ctx, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    if (!st) kept = st;
  }
  if (relayed.empty() || ctx->Done()) return {false, kept};

  std::vector<std::shared_ptr<PeerState>> pages;
  {
    std::lock_guard lock(*hooks_.engineMu);
    for (const auto& p : relayed) {
      if (p->web) pages.push_back(p);
    }
  }
  if (storage && !pages.empty() && !putFailed(fid)) {
    askPut(pages, fid, entry.Size);
    if (pages.size() == relayed.size()) return {false, base::Fail(WaitStorageError())};
  }
  {
    auto [got, st] = fromLinkedStorage(ctx, relayed, folder, part_rel, entry);
    if (got) return {true, base::Ok()};
    if (!st) return {false, st};
  }
  // No member offered a storage link: one may still come (a page uploading, a
  // holder's mirror catching up) before the relay is spent on the file.
  if (storage && storageWaiting(fid)) return {false, base::Fail(WaitStorageError())};
  auto st = swarmDownload(ctx, std::move(relayed), *folder, part_rel, entry);
  if (!st) return {false, st};
  return {true, base::Ok()};
}

std::shared_ptr<Transfers::Source> Transfers::makeSource(const Swarm& s,
                                                         const std::shared_ptr<PeerState>& p) const {
  auto src = std::make_shared<Source>();
  src->peer = p;
  std::lock_guard lock(*hooks_.engineMu);
  auto it = p->have.find(s.fileId);
  src->whole = p->roots->contains(s.entry.Root) || (it != p->have.end() && it->second.all);
  return src;
}

bool Transfers::sourceHas(const Swarm& s, const Source& src, int64_t piece) const {
  if (src.dead || src.failed.contains(piece)) return false;
  if (src.whole) return true;
  // Read afresh each time: a "have" during the download widens what it is given.
  std::lock_guard lock(*hooks_.engineMu);
  auto it = src.peer->have.find(s.fileId);
  return it != src.peer->have.end() &&
         (it->second.all || it->second.bits.contains(static_cast<int>(piece)));
}

base::Status Transfers::swarmDownload(const base::Ctx& ctx,
                                      std::vector<std::shared_ptr<PeerState>> members,
                                      const FolderState& folder, const std::string& part_rel,
                                      const index::Entry& entry) {
  Swarm s;
  s.ctx = ctx;
  s.entry = entry;
  s.fileId = pcp::FileID(entry.Root);
  s.count = pcp::PieceCount(entry.Size, entry.PieceSize);
  s.partFull = folder.Full(part_rel);
  s.folder = &folder;
  const bool tooBig = entry.Size > kRelayFileLimit;

  std::vector<std::shared_ptr<Source>> sources;
  for (const auto& p : members) {
    if (tooBig && p->peer->Relayed()) continue;
    sources.push_back(makeSource(s, p));
  }
  if (sources.empty()) return base::Fail("too large for a relayed connection");

  base::Error err("the piece list does not match the file");
  // A one-piece file needs no piece list: the piece's own hash gives the root.
  for (const auto& src : s.count == 1 ? std::vector<std::shared_ptr<Source>>{} : sources) {
    auto list = RequestManifest(ctx, src->peer, s.fileId);
    if (!list) {
      err = list.error();
      if (ctx->Done()) break;
      continue;
    }
    auto root = pcp::Root(*list);
    if (root && *root == entry.Root && static_cast<int64_t>(list->size()) == s.count) {
      s.hashes = std::move(*list);
      break;
    }
    err = base::Error("the piece list does not match the file");
  }
  if (s.hashes.empty() && s.count != 1) return base::Fail(err);
  if (auto st = openPartial(s, folder, part_rel); !st) return st;

  auto startWorkers = [&](const std::shared_ptr<Source>& src) {
    s.started.insert(src->peer->peer->ID());
    int n = src->whole && !src->peer->peer->Relayed() ? kWorkersWhole : kWorkersPartial;
    // More workers than pieces would only wait; they change nothing.
    n = static_cast<int>(std::min<int64_t>(n, s.count));
    for (int i = 0; i < n; i++) {
      s.running++;
      if (!s.workers.Go([this, &s, src] { worker(s, src); })) s.running--;
    }
  };
  // A one-piece file (the common case of many small files) is fetched on this
  // thread from the first source, without a worker thread of its own; the others
  // get workers only if that fails.
  if (s.count == 1) {
    s.started.insert(sources.front()->peer->peer->ID());
    s.running++;
    worker(s, sources.front());
    sources.erase(sources.begin());
  }
  {
    std::unique_lock lock(s.mu);
    for (const auto& src : sources) startWorkers(src);
    while (s.missing > 0 && !ctx->Done()) {
      for (const auto& p : Sources(entry.Root)) {
        if (s.started.contains(p->peer->ID()) || (tooBig && p->peer->Relayed())) continue;
        startWorkers(makeSource(s, p));
      }
      if (s.running == 0) break;
      s.cv.wait_for(lock, kWakeEvery);
    }
    s.stop = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.running == 0; });
  }
  s.workers.Wait();

  if (ctx->Done()) {
    remember(s.partFull, entry.Root, s.held);
    return base::Fail(ctx->Err());
  }
  if (s.missing == 0) {
    remember(s.partFull, "", {});
    if (::fsync(s.file.get()) != 0) return base::FailErrno("flush part file", errno);
    return base::Ok();
  }
  remember(s.partFull, entry.Root, s.held);
  base::Error last = s.lastErr ? *s.lastErr : base::Error("no member online has the rest of the pieces");
  return base::Fail(last.Wrap(std::to_string(s.missing) + " of " + std::to_string(s.count) +
                              " pieces still missing"));
}

void Transfers::worker(Swarm& s, const std::shared_ptr<Source>& src) {
  std::unique_lock lock(s.mu);
  for (;;) {
    int64_t piece = -1;
    while (piece < 0) {
      if (s.missing == 0 || src->dead || s.ctx->Done() || s.stop) goto done;
      bool flying = false;
      for (int64_t i = 0; i < s.count; i++) {
        if (s.held[i]) continue;
        if (s.inFlight[i]) {
          flying = true;
        } else if (sourceHas(s, *src, i)) {
          piece = i;
          break;
        }
      }
      if (piece >= 0) break;
      if (!flying) goto done;
      s.cv.wait_for(lock, kWakeEvery);
    }
    s.inFlight[piece] = 1;
    const bool relayed = src->peer->peer->Relayed();
    if (relayed && RelayLeft(hooks_.relay) <= 0) {
      src->dead = true;
      s.lastErr = base::Error("today's relay allowance is used up");
      s.inFlight[piece] = 0;
      s.cv.notify_all();
      goto done;
    }
    lock.unlock();
    base::Status st;
    const int64_t off = piece * s.entry.PieceSize;
    auto data = RequestPiece(s.ctx, src->peer, s.fileId, piece,
                             std::min(s.entry.PieceSize, s.entry.Size - off));
    if (!data) {
      st = std::unexpected(data.error());
    } else {
      if (relayed) RelayAdd(hooks_.relay, static_cast<int64_t>(data->size()));
      if (!s.Matches(piece, *data)) {
        st = base::Fail("piece " + std::to_string(piece) + " does not match its hash");
      } else {
        st = WriteAt(s.file.get(), *data, piece * s.entry.PieceSize);
        if (st) {
          const auto n = static_cast<int64_t>(data->size());
          s.folder->received += n;
          std::lock_guard progress(mu_);
          progress_[key(s.folder->cfg.ID, s.entry.Path)] += n;
        }
      }
    }
    lock.lock();
    s.inFlight[piece] = 0;
    if (!st) {
      s.lastErr = st.error();
      src->failed.insert(piece);
      if (src->failed.size() >= kDeadAfter) src->dead = true;
    } else {
      s.held[piece] = 1;
      s.missing--;
    }
    s.cv.notify_all();
  }
done:
  s.running--;
  s.cv.notify_all();
}

base::Status Transfers::openPartial(Swarm& s, const FolderState& folder,
                                    const std::string& part_rel) {
  const auto& e = s.entry;
  auto pre = StatBeneath(folder.cfg.Path, part_rel);
  const bool existed = pre && pre->exists && pre->regular && pre->size == e.Size;
  auto fd = OpenFileBeneath(folder.cfg.Path, part_rel, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  s.file = std::move(*fd);
  s.held.assign(static_cast<size_t>(s.count), 0);
  s.inFlight.assign(static_cast<size_t>(s.count), 0);
  if (existed) {
    bool known = false;
    {
      std::lock_guard lock(mu_);
      auto it = partials_.find(s.partFull);
      if (it != partials_.end() && it->second.root == e.Root &&
          static_cast<int64_t>(it->second.held.size()) == s.count) {
        s.held = it->second.held;
        known = true;
      }
    }
    if (!known) {
      // Pieces an earlier run wrote are found again by their hashes.
      std::string buf;
      for (int64_t i = 0; i < s.count; i++) {
        int64_t off = i * e.PieceSize;
        int64_t n = std::min(e.PieceSize, e.Size - off);
        if (ReadAt(s.file.get(), buf, n, off) && s.Matches(i, buf)) {
          s.held[i] = 1;
        }
      }
    }
  } else if (::ftruncate(s.file.get(), e.Size) != 0) {
    int err = errno;
    s.file.reset(-1);
    return base::FailErrno("size part file", err);
  } else {
    reuseOldPieces(s, folder);
  }
  s.missing = std::count(s.held.begin(), s.held.end(), 0);
  return base::Ok();
}

void Transfers::reuseOldPieces(Swarm& s, const FolderState& folder) {
  const auto& e = s.entry;
  if (s.count < 2) return;  // a one-piece file that changed has nothing to keep
  auto old = folder.index->Get(e.Path);
  if (!old || old->Deleted || old->PieceSize != e.PieceSize || old->Size <= 0) return;
  auto in = OpenFileBeneath(folder.cfg.Path, e.Path, O_RDONLY);
  if (!in) return;
  // Which new pieces each piece content is wanted at.
  std::unordered_multimap<std::string_view, int64_t> wanted;
  wanted.reserve(s.hashes.size());
  for (int64_t i = 0; i < s.count; i++) wanted.emplace(s.hashes[static_cast<size_t>(i)], i);
  // Every piece of the old copy is read and hashed here, so a copy that changed on
  // disk since it was indexed gives only pieces that really match.
  const int64_t oldCount = pcp::PieceCount(old->Size, old->PieceSize);
  std::string buf;
  int64_t kept = 0;
  for (int64_t j = 0; j < oldCount && !s.ctx->Done(); j++) {
    int64_t off = j * old->PieceSize;
    if (!ReadAt(in->get(), buf, std::min(old->PieceSize, old->Size - off), off)) break;
    auto [lo, hi] = wanted.equal_range(pcp::PieceHash(buf));
    for (auto it = lo; it != hi; ++it) {
      auto i = static_cast<size_t>(it->second);
      int64_t at = it->second * e.PieceSize;
      if (s.held[i] || std::min(e.PieceSize, e.Size - at) != static_cast<int64_t>(buf.size())) {
        continue;
      }
      if (!WriteAt(s.file.get(), buf, at)) return;
      s.held[i] = 1;
      kept++;
    }
  }
  if (kept > 0) {
    hooks_.log.Debug("pieces kept from the old copy",
                     {{"path", e.Path}, {"kept", kept}, {"of", s.count}});
  }
}

void Transfers::remember(const std::string& part, const std::string& root,
                         const std::vector<uint8_t>& held) {
  std::lock_guard lock(mu_);
  if (root.empty()) {
    partials_.erase(part);
  } else {
    partials_[part] = PartialState{root, held};
  }
}

}  // namespace veltrane::engine
