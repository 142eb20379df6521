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

#include "base/safe_fs.h"
#include "engine/part_file.h"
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
base::Status WritePiece(Download& s, std::string_view data, int64_t off, AlignedBuffer& buf) {
  if (s.Direct.Get() >= 0 && !s.DirectFailed.load(std::memory_order_relaxed) &&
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
        n = ::pwrite(s.Direct.Get(), p, data.size(), off);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(data.size())) return base::Ok();
      // A refusal (alignment stricter than a block) or a short write: the rest of
      // this download writes through the page cache; the piece is written again.
      if (n < 0 && errno != EINVAL) return base::FailErrno("write part file", errno);
      s.DirectFailed = true;
    }
  }
  return WriteAt(s.File.Get(), data, off);
}

}  // namespace

struct Swarm::Source {
  std::shared_ptr<PeerState> Peer;
  bool Whole = false;  // it has every piece; fixed when made
  std::set<int64_t> Failed;
  bool Dead = false;
};

std::vector<std::shared_ptr<PeerState>> Swarm::Sources(const std::string& root) const {
  const auto fid = pcp::FileID(root);
  auto match = hooks_.Peers->Holders(root, fid);
  std::stable_partition(match.begin(), match.end(),
                        [](const auto& p) { return !p->Peer->Relayed(); });
  return match;
}

std::shared_ptr<Swarm::Source> Swarm::makeSource(const Download& s,
                                                 const std::shared_ptr<PeerState>& p) const {
  auto src = std::make_shared<Source>();
  src->Peer = p;
  src->Whole = hooks_.Peers->Whole(*p, s.Entry.Root, s.FileID);
  return src;
}

bool Swarm::sourceHas(const Download& s, const Source& src, int64_t piece) const {
  if (src.Dead || src.Failed.contains(piece)) return false;
  if (src.Whole) return true;
  // Read afresh each time: a "have" during the download widens what it is given.
  return hooks_.Peers->HasPiece(*src.Peer, s.FileID, piece);
}

base::Status Swarm::Fetch(const base::Ctx& ctx, std::vector<std::shared_ptr<PeerState>> members,
                          const FolderState& folder, const std::string& partRel,
                          const index::Entry& entry) {
  Download s;
  s.Ctx = ctx;
  s.Entry = entry;
  s.FileID = pcp::FileID(entry.Root);
  s.Count = pcp::PieceCount(entry.Size, entry.PieceSize);
  s.PartFull = folder.Full(partRel);
  s.Folder = &folder;
  const bool tooBig = entry.Size > kRelayFileLimit;

  std::vector<std::shared_ptr<Source>> sources;
  for (const auto& p : members) {
    if (tooBig && p->Peer->Relayed()) continue;
    sources.push_back(makeSource(s, p));
  }
  if (sources.empty()) return base::Fail("too large for a relayed connection");

  base::Error err("the piece list does not match the file");
  // A one-piece file needs no piece list: the piece's own hash gives the root.
  for (const auto& src : s.Count == 1 ? std::vector<std::shared_ptr<Source>>{} : sources) {
    auto list = hooks_.Pieces->RequestManifest(ctx, src->Peer, s.FileID);
    if (!list) {
      err = list.error();
      if (ctx->Done()) break;
      continue;
    }
    auto root = pcp::Root(*list);
    if (root && *root == entry.Root && static_cast<int64_t>(list->size()) == s.Count) {
      s.Hashes = std::move(*list);
      break;
    }
    err = base::Error("the piece list does not match the file");
  }
  if (s.Hashes.empty() && s.Count != 1) return base::Fail(err);
  if (auto st = OpenPartial(s, folder, partRel); !st) return base::Fail(st.error());

  auto startWorkers = [&](const std::shared_ptr<Source>& src) REQUIRES(s.Mu) {
    s.Started.insert(src->Peer->Peer->ID());
    int n = src->Whole && !src->Peer->Peer->Relayed() ? kWorkersWhole : kWorkersPartial;
    // More workers than pieces would only wait; they change nothing.
    n = static_cast<int>(std::min<int64_t>(n, s.Count));
    for (int i = 0; i < n; i++) {
      s.Running++;
      if (!s.Workers.Go([this, &s, src] { worker(s, src); })) s.Running--;
    }
  };
  // A one-piece file (the common case of many small files) is fetched on this
  // thread from the first source, without a worker thread of its own; the others
  // get workers only if that fails.
  if (s.Count == 1) {
    {
      base::MutexLock lock(s.Mu);
      s.Started.insert(sources.front()->Peer->Peer->ID());
      s.Running++;
    }
    worker(s, sources.front());
    sources.erase(sources.begin());
  }
  // What the workers leave, taken once they are done.
  std::vector<uint8_t> held;
  int64_t missing = 0;
  std::optional<base::Error> lastErr;
  {
    base::MutexLock lock(s.Mu);
    for (const auto& src : sources) startWorkers(src);
    while (s.Missing > 0 && !ctx->Done()) {
      for (const auto& p : Sources(entry.Root)) {
        if (s.Started.contains(p->Peer->ID()) || (tooBig && p->Peer->Relayed())) continue;
        startWorkers(makeSource(s, p));
      }
      if (s.Running == 0) break;
      s.Cv.WaitFor(s.Mu, kWakeEvery);
    }
    s.Stop = true;
    s.Cv.NotifyAll();
    s.Cv.Wait(s.Mu, [&]() REQUIRES(s.Mu) { return s.Running == 0; });
    held = std::move(s.Held);
    missing = s.Missing;
    lastErr = std::move(s.LastErr);
  }
  s.Workers.Wait();

  if (ctx->Done()) {
    Remember(s.PartFull, entry.Root, held);
    return base::Fail(ctx->Err());
  }
  if (missing == 0) {
    Remember(s.PartFull, "", {});
    if (::fsync(s.File.Get()) != 0) return base::FailErrno("flush part file", errno);
    return base::Ok();
  }
  Remember(s.PartFull, entry.Root, held);
  base::Error last =
      lastErr ? *lastErr : base::Error("no member online has the rest of the pieces");
  return base::Fail(last.Wrap(std::to_string(missing) + " of " + std::to_string(s.Count) +
                              " pieces still missing"));
}

void Swarm::worker(Download& s, const std::shared_ptr<Source>& src) {
  AlignedBuffer buf;
  base::MutexLock lock(s.Mu);
  for (;;) {
    int64_t piece = -1;
    while (piece < 0) {
      if (s.Missing == 0 || src->Dead || s.Ctx->Done() || s.Stop) goto done;
      bool flying = false;
      for (int64_t i = 0; i < s.Count; i++) {
        if (s.Held[i]) continue;
        if (s.InFlight[i]) {
          flying = true;
        } else if (sourceHas(s, *src, i)) {
          piece = i;
          break;
        }
      }
      if (piece >= 0) break;
      if (!flying) goto done;
      s.Cv.WaitFor(s.Mu, kWakeEvery);
    }
    s.InFlight[piece] = 1;
    const bool relayed = src->Peer->Peer->Relayed();
    if (relayed && RelayLeft(hooks_.Relay) <= 0) {
      src->Dead = true;
      s.LastErr = base::Error("today's relay allowance is used up");
      s.InFlight[piece] = 0;
      s.Cv.NotifyAll();
      goto done;
    }
    lock.Unlock();
    base::Status st;
    const int64_t off = piece * s.Entry.PieceSize;
    auto data = hooks_.Pieces->RequestPiece(s.Ctx, src->Peer, s.FileID, piece,
                                            std::min(s.Entry.PieceSize, s.Entry.Size - off));
    if (!data) {
      st = base::Fail(data.error());
    } else {
      if (relayed) RelayAdd(hooks_.Relay, static_cast<int64_t>(data->size()));
      if (!s.Matches(piece, *data)) {
        st = base::Fail("piece " + std::to_string(piece) + " does not match its hash");
      } else {
        st = WritePiece(s, *data, piece * s.Entry.PieceSize, buf);
        if (st) {
          const auto n = static_cast<int64_t>(data->size());
          s.Folder->Received += n;
          if (hooks_.Progress) hooks_.Progress(*s.Folder, s.Entry, n);
        }
      }
    }
    lock.Lock();
    s.InFlight[piece] = 0;
    if (!st) {
      s.LastErr = st.error();
      src->Failed.insert(piece);
      if (src->Failed.size() >= kDeadAfter) src->Dead = true;
    } else {
      s.Held[piece] = 1;
      s.Missing--;
    }
    s.Cv.NotifyAll();
  }
done:
  s.Running--;
  s.Cv.NotifyAll();
}

base::Status Swarm::OpenPartial(Download& s, const FolderState& folder,
                                const std::string& partRel) {
  const auto& e = s.Entry;
  auto fd =
      base::OpenFileBeneath(folder.Cfg.Path, partRel, O_RDWR | O_CREAT, PartModeFor(e.Mode, 0644));
  if (!fd) return base::Fail(fd.error());
  s.File = std::move(*fd);
  // A part file of the full size was there before (one just made is empty; an
  // empty one of an empty file holds nothing to lose).
  struct stat pre {};
  if (::fstat(s.File.Get(), &pre) != 0) return base::FailErrno("stat part file", errno);
  const bool existed = S_ISREG(pre.st_mode) && pre.st_size == e.Size && e.Size > 0;
  if (kDirect != 0 && e.Size >= kDirectFrom) {
    if (auto d = base::OpenFileBeneath(folder.Cfg.Path, partRel, O_WRONLY | kDirect)) {
      s.Direct = std::move(*d);
    }
  }
  // Made here and handed over under the lock, before any worker reads it.
  std::vector<uint8_t> held(static_cast<size_t>(s.Count), 0);
  if (existed) {
    bool known = false;
    {
      base::MutexLock lock(mu_);
      auto it = partials_.find(s.PartFull);
      if (it != partials_.end() && it->second.Root == e.Root &&
          static_cast<int64_t>(it->second.Held.size()) == s.Count) {
        held = it->second.Held;
        known = true;
      }
    }
    if (!known) {
      // Pieces an earlier run wrote are found again by their hashes.
      std::string buf;
      for (int64_t i = 0; i < s.Count; i++) {
        int64_t off = i * e.PieceSize;
        int64_t n = std::min(e.PieceSize, e.Size - off);
        if (ReadAt(s.File.Get(), buf, n, off) && s.Matches(i, buf)) {
          held[i] = 1;
        }
      }
    }
  } else if (::ftruncate(s.File.Get(), e.Size) != 0) {
    int err = errno;
    s.File.Reset(-1);
    return base::FailErrno("size part file", err);
  } else {
    reuseOldPieces(s, folder, held);
  }
  base::MutexLock lock(s.Mu);
  s.Missing = std::count(held.begin(), held.end(), 0);
  s.Held = std::move(held);
  s.InFlight.assign(static_cast<size_t>(s.Count), 0);
  return base::Ok();
}

void Swarm::reuseOldPieces(Download& s, const FolderState& folder, std::vector<uint8_t>& held) {
  const auto& e = s.Entry;
  if (s.Count < 2) return;  // a one-piece file that changed has nothing to keep
  auto old = folder.Index->Get(e.Path);
  if (!old || old->Deleted || old->PieceSize != e.PieceSize || old->Size <= 0) return;
  // The old copy of a large file is read past the page cache too, when it can be.
  bool direct = false;
  base::Result<base::Fd> in = base::Fail("not opened");
  if (s.Direct.Get() >= 0) {
    in = base::OpenFileBeneath(folder.Cfg.Path, e.Path, O_RDONLY | kDirect);
    direct = in.has_value();
  }
  if (!in) in = base::OpenFileBeneath(folder.Cfg.Path, e.Path, O_RDONLY);
  if (!in) return;
  // Which new pieces each piece content is wanted at.
  std::unordered_multimap<std::string_view, int64_t> wanted;
  wanted.reserve(s.Hashes.size());
  for (int64_t i = 0; i < s.Count; i++) wanted.emplace(s.Hashes[static_cast<size_t>(i)], i);
  // Every piece of the old copy is read and hashed here, so a copy that changed on
  // disk since it was indexed gives only pieces that really match.
  const int64_t oldCount = pcp::PieceCount(old->Size, old->PieceSize);
  std::string buf;
  AlignedBuffer aligned, out;
  int64_t kept = 0;
  for (int64_t j = 0; j < oldCount && !s.Ctx->Done(); j++) {
    const int64_t off = j * old->PieceSize;
    const int64_t n = std::min(old->PieceSize, old->Size - off);
    std::string_view piece;
    if (direct) {
      // Whole blocks are read; the file's end makes the last read short.
      const size_t room = (static_cast<size_t>(n) + kBlock - 1) / kBlock * kBlock;
      char* p = aligned.Get(room);
      ssize_t got = p ? ::pread(in->Get(), p, room, off) : -1;
      if (got >= n) {
        piece = std::string_view(p, static_cast<size_t>(n));
      } else if (got < 0 && errno == EINVAL) {
        // Stricter alignment than a block: the rest goes through the page cache.
        direct = false;
        if (::fcntl(in->Get(), F_SETFL, ::fcntl(in->Get(), F_GETFL) & ~kDirect) != 0) break;
      } else {
        break;
      }
    }
    if (!direct) {
      if (!ReadAt(in->Get(), buf, n, off)) break;
      piece = buf;
    }
    auto [lo, hi] = wanted.equal_range(pcp::PieceHash(piece));
    for (auto it = lo; it != hi; ++it) {
      auto i = static_cast<size_t>(it->second);
      int64_t at = it->second * e.PieceSize;
      if (held[i] || std::min(e.PieceSize, e.Size - at) != static_cast<int64_t>(piece.size())) {
        continue;
      }
      if (!WritePiece(s, piece, at, out)) return;
      held[i] = 1;
      kept++;
    }
  }
  if (kept > 0) {
    hooks_.Log.Debug("pieces kept from the old copy",
                     {{"path", e.Path}, {"kept", kept}, {"of", s.Count}});
  }
}

void Swarm::Remember(const std::string& part, const std::string& root,
                     const std::vector<uint8_t>& held) {
  base::MutexLock lock(mu_);
  if (root.empty()) {
    partials_.erase(part);
  } else {
    partials_[part] = PartialState{root, held};
  }
}

}  // namespace veltrane::engine
