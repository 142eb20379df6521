// The swarm download: a file's pieces from several members at once into a part
// file that survives interruptions, every piece checked against the piece list.
#include "engine/swarm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "engine/safe_fs.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr size_t kDeadAfter = 3;    // failed pieces before a source is given no more
constexpr int kWorkersWhole = 8;    // per direct member that has the whole file
constexpr int kWorkersPartial = 4;  // per relayed member or one with some pieces
constexpr auto kWakeEvery = 500ms;  // new sources and the end of ctx are seen this often

// Files this large are written past the page cache: the pages a buffered write
// takes (each one zeroed first) cost more than the disk write itself, and a file
// of this size would push out what the computer has in its cache.
constexpr int64_t kDirectFrom = int64_t{16} << 20;
constexpr size_t kBlock = 4096;  // alignment of such writes: address, offset and length
#ifdef O_DIRECT
constexpr int kDirect = O_DIRECT;
#else
constexpr int kDirect = 0;  // no such writes here: all go through the page cache
#endif

// A buffer aligned for those writes, kept by a worker between its pieces.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { std::free(p_); }
  // Room for n bytes (a multiple of kBlock); null when none could be had.
  char* Get(size_t n) {
    if (n > cap_) {
      std::free(p_);
      p_ = static_cast<char*>(std::aligned_alloc(kBlock, n));
      cap_ = p_ ? n : 0;
    }
    return p_;
  }

 private:
  char* p_ = nullptr;
  size_t cap_ = 0;
};

// Writes piece data at off: through the direct descriptor when it is whole blocks,
// else (or when that fails) through the part file's own.
base::Status writePiece(Download& s, std::string_view data, int64_t off, AlignedBuffer& buf) {
  if (s.direct.get() >= 0 && !s.directFailed.load(std::memory_order_relaxed) &&
      data.size() % kBlock == 0 && off % static_cast<int64_t>(kBlock) == 0) {
    // Data already aligned (an old copy's piece read past the page cache) goes as
    // it is; any other is copied into buf first.
    const char* p = data.data();
    if (reinterpret_cast<uintptr_t>(p) % kBlock != 0) {
      char* copy = buf.Get(data.size());
      if (copy) std::memcpy(copy, data.data(), data.size());
      p = copy;
    }
    if (p) {
      ssize_t n;
      do {
        n = ::pwrite(s.direct.get(), p, data.size(), off);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(data.size())) return base::Ok();
      // A refusal (alignment stricter than a block) or a short write: the rest of
      // this download writes through the page cache; the piece is written again.
      if (n < 0 && errno != EINVAL) return base::FailErrno("write part file", errno);
      s.directFailed = true;
    }
  }
  return WriteAt(s.file.get(), data, off);
}

}  // namespace

struct Swarm::Source {
  std::shared_ptr<PeerState> peer;
  bool whole = false;  // it has every piece; fixed when made
  std::set<int64_t> failed;
  bool dead = false;
};

std::vector<std::shared_ptr<PeerState>> Swarm::Sources(const std::string& root) const {
  const auto fid = pcp::FileID(root);
  auto match = hooks_.peers->Holders(root, fid);
  std::stable_partition(match.begin(), match.end(),
                        [](const auto& p) { return !p->peer->Relayed(); });
  return match;
}

std::shared_ptr<Swarm::Source> Swarm::makeSource(const Download& s,
                                                 const std::shared_ptr<PeerState>& p) const {
  auto src = std::make_shared<Source>();
  src->peer = p;
  src->whole = hooks_.peers->Whole(*p, s.entry.Root, s.FileID);
  return src;
}

bool Swarm::sourceHas(const Download& s, const Source& src, int64_t piece) const {
  if (src.dead || src.failed.contains(piece)) return false;
  if (src.whole) return true;
  // Read afresh each time: a "have" during the download widens what it is given.
  return hooks_.peers->HasPiece(*src.peer, s.FileID, piece);
}

base::Status Swarm::Fetch(const base::Ctx& ctx, std::vector<std::shared_ptr<PeerState>> members,
                          const FolderState& folder, const std::string& part_rel,
                          const index::Entry& entry) {
  Download s;
  s.ctx = ctx;
  s.entry = entry;
  s.FileID = pcp::FileID(entry.Root);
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
    auto list = hooks_.pieces->RequestManifest(ctx, src->peer, s.FileID);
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
  if (auto st = OpenPartial(s, folder, part_rel); !st) return base::Fail(st.error());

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
    Remember(s.partFull, entry.Root, s.held);
    return base::Fail(ctx->Err());
  }
  if (s.missing == 0) {
    Remember(s.partFull, "", {});
    if (::fsync(s.file.get()) != 0) return base::FailErrno("flush part file", errno);
    return base::Ok();
  }
  Remember(s.partFull, entry.Root, s.held);
  base::Error last =
      s.lastErr ? *s.lastErr : base::Error("no member online has the rest of the pieces");
  return base::Fail(last.Wrap(std::to_string(s.missing) + " of " + std::to_string(s.count) +
                              " pieces still missing"));
}

void Swarm::worker(Download& s, const std::shared_ptr<Source>& src) {
  AlignedBuffer buf;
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
    auto data = hooks_.pieces->RequestPiece(s.ctx, src->peer, s.FileID, piece,
                                            std::min(s.entry.PieceSize, s.entry.Size - off));
    if (!data) {
      st = base::Fail(data.error());
    } else {
      if (relayed) RelayAdd(hooks_.relay, static_cast<int64_t>(data->size()));
      if (!s.Matches(piece, *data)) {
        st = base::Fail("piece " + std::to_string(piece) + " does not match its hash");
      } else {
        st = writePiece(s, *data, piece * s.entry.PieceSize, buf);
        if (st) {
          const auto n = static_cast<int64_t>(data->size());
          s.folder->received += n;
          if (hooks_.progress) hooks_.progress(*s.folder, s.entry, n);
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

base::Status Swarm::OpenPartial(Download& s, const FolderState& folder,
                                const std::string& part_rel) {
  const auto& e = s.entry;
  auto fd = OpenFileBeneath(folder.cfg.Path, part_rel, O_RDWR | O_CREAT, PartModeFor(e.Mode, 0644));
  if (!fd) return base::Fail(fd.error());
  s.file = std::move(*fd);
  // A part file of the full size was there before (one just made is empty; an
  // empty one of an empty file holds nothing to lose).
  struct stat pre {};
  if (::fstat(s.file.get(), &pre) != 0) return base::FailErrno("stat part file", errno);
  const bool existed = S_ISREG(pre.st_mode) && pre.st_size == e.Size && e.Size > 0;
  if (kDirect != 0 && e.Size >= kDirectFrom) {
    if (auto d = OpenFileBeneath(folder.cfg.Path, part_rel, O_WRONLY | kDirect)) {
      s.direct = std::move(*d);
    }
  }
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

void Swarm::reuseOldPieces(Download& s, const FolderState& folder) {
  const auto& e = s.entry;
  if (s.count < 2) return;  // a one-piece file that changed has nothing to keep
  auto old = folder.index->Get(e.Path);
  if (!old || old->Deleted || old->PieceSize != e.PieceSize || old->Size <= 0) return;
  // The old copy of a large file is read past the page cache too, when it can be.
  bool direct = false;
  base::Result<Fd> in = base::Fail("not opened");
  if (s.direct.get() >= 0) {
    in = OpenFileBeneath(folder.cfg.Path, e.Path, O_RDONLY | kDirect);
    direct = in.has_value();
  }
  if (!in) in = OpenFileBeneath(folder.cfg.Path, e.Path, O_RDONLY);
  if (!in) return;
  // Which new pieces each piece content is wanted at.
  std::unordered_multimap<std::string_view, int64_t> wanted;
  wanted.reserve(s.hashes.size());
  for (int64_t i = 0; i < s.count; i++) wanted.emplace(s.hashes[static_cast<size_t>(i)], i);
  // Every piece of the old copy is read and hashed here, so a copy that changed on
  // disk since it was indexed gives only pieces that really match.
  const int64_t oldCount = pcp::PieceCount(old->Size, old->PieceSize);
  std::string buf;
  AlignedBuffer aligned, out;
  int64_t kept = 0;
  for (int64_t j = 0; j < oldCount && !s.ctx->Done(); j++) {
    const int64_t off = j * old->PieceSize;
    const int64_t n = std::min(old->PieceSize, old->Size - off);
    std::string_view piece;
    if (direct) {
      // Whole blocks are read; the file's end makes the last read short.
      const size_t room = (static_cast<size_t>(n) + kBlock - 1) / kBlock * kBlock;
      char* p = aligned.Get(room);
      ssize_t got = p ? ::pread(in->get(), p, room, off) : -1;
      if (got >= n) {
        piece = std::string_view(p, static_cast<size_t>(n));
      } else if (got < 0 && errno == EINVAL) {
        // Stricter alignment than a block: the rest goes through the page cache.
        direct = false;
        if (::fcntl(in->get(), F_SETFL, ::fcntl(in->get(), F_GETFL) & ~kDirect) != 0) break;
      } else {
        break;
      }
    }
    if (!direct) {
      if (!ReadAt(in->get(), buf, n, off)) break;
      piece = buf;
    }
    auto [lo, hi] = wanted.equal_range(pcp::PieceHash(piece));
    for (auto it = lo; it != hi; ++it) {
      auto i = static_cast<size_t>(it->second);
      int64_t at = it->second * e.PieceSize;
      if (s.held[i] || std::min(e.PieceSize, e.Size - at) != static_cast<int64_t>(piece.size())) {
        continue;
      }
      if (!writePiece(s, piece, at, out)) return;
      s.held[i] = 1;
      kept++;
    }
  }
  if (kept > 0) {
    hooks_.log.Debug("pieces kept from the old copy",
                     {{"path", e.Path}, {"kept", kept}, {"of", s.count}});
  }
}

void Swarm::Remember(const std::string& part, const std::string& root,
                     const std::vector<uint8_t>& held) {
  std::lock_guard lock(mu_);
  if (root.empty()) {
    partials_.erase(part);
  } else {
    partials_[part] = PartialState{root, held};
  }
}

}  // namespace veltrane::engine
