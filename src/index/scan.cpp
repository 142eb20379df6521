#include "index/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/file.h"
#include "base/safe_fs.h"
#include "index/path.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"

namespace veltrane::index {

namespace {

// Errors that mean "there is nothing at this path (inside the folder)": a missing
// entry, a file where a directory was, or a symbolic link where a directory was.
bool IsMissing(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP;
}
bool IsMissing(const base::Error& e) {
  return e.Is(base::ErrorKind::kInvalid) || IsMissing(e.Sys());  // kInvalid: a link on the way
}

bool HasHiddenElement(std::string_view rel) {
  if (rel.starts_with('.')) return true;
  return rel.find("/.") != std::string_view::npos;
}

// What a path resolves to below the root, without following any symbolic link.
struct Lookup {
  enum { kFound, kMissing, kError } State = kError;
  int Parent = -1;  // the directory holding the last element (kFound), owned by the resolver
  std::string Base;
  struct stat St {};
};

// Resolves paths below one root, keeping the directory of the last one open: the
// paths a watcher reports come sorted, many in one directory.
class Resolver {
 public:
  explicit Resolver(int rootfd) : root_(rootfd) {}

  Lookup Find(std::string_view rel) {
    Lookup out;
    const size_t slash = rel.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "" : rel.substr(0, slash);
    if (!valid_ || dir != dir_) {
      openDir(dir);
    }
    if (dirState_ != Lookup::kFound) {
      out.State = dirState_;
      return out;
    }
    out.Base = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    if (::fstatat(dirFd(), out.Base.c_str(), &out.St, AT_SYMLINK_NOFOLLOW) != 0) {
      out.State = IsMissing(errno) ? Lookup::kMissing : Lookup::kError;
      return out;
    }
    out.Parent = dirFd();
    out.State = Lookup::kFound;
    return out;
  }

 private:
  int dirFd() const { return dir_.empty() ? root_ : fd_.Get(); }

  void openDir(std::string_view dir) {
    valid_ = true;
    dir_ = std::string(dir);
    fd_.Reset();
    dirState_ = Lookup::kFound;
    if (dir.empty()) return;
    auto fd = base::OpenDirBeneath(root_, dir, false);
    if (!fd) {
      dirState_ = IsMissing(fd.error()) ? Lookup::kMissing : Lookup::kError;
      return;
    }
    fd_ = std::move(*fd);
  }

  const int root_;
  bool valid_ = false;
  std::string dir_;
  base::Fd fd_;
  decltype(Lookup::State) dirState_ = Lookup::kError;
};

// A directory's names (less "." and ".."), sorted, NUL-terminated back to back in
// one buffer; Err is the errno that ended the listing early, if any.
struct Listing {
  struct Ent {
    size_t Off, Len;
    unsigned char Type;  // d_type
  };
  std::string Names;
  std::vector<Ent> Ents;
  int Err = 0;

  std::string_view Name(const Ent& e) const { return {Names.data() + e.Off, e.Len}; }
};

Listing ListSorted(DIR* d) {
  Listing out;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == "..") continue;
    out.Ents.push_back({out.Names.size(), n.size(), de->d_type});
    out.Names.append(n);
    out.Names += '\0';
    errno = 0;
  }
  out.Err = errno;
  std::sort(out.Ents.begin(), out.Ents.end(), [&](const Listing::Ent& a, const Listing::Ent& b) {
    return out.Name(a) < out.Name(b);
  });
  return out;
}

}  // namespace

// One scan of one folder. It reads the disk and hands what it finds to the
// folder's scan steps (folder.h): a file costs one lock and no copy of its record.
class Scanner {
 public:
  Scanner(Folder& f, const ScanOptions& o)
      : f_(f),
        o_(o),
        at_{.Now = o.Clock ? o.Clock() : base::NowMillis(),
            .Settle = o.Settle.count(),
            .DeviceID = o.DeviceID,
            .DeviceName = o.DeviceName} {
    sendOnly_ = f.IsSendOnly();
  }

  ScanResult Full();
  ScanResult Paths(const std::vector<std::string>& paths);

 private:
  enum class Mode { kFull, kPaths };
  using Look = Folder::ScanLook;

  bool cancelled() const { return o_.Cancel && o_.Cancel->Done(); }
  bool accepted(std::string_view rel, std::string_view name) const {
    return !Ignored(name) && IsCleanPath(rel) && !(sendOnly_ && HasHiddenElement(rel));
  }

  // Whether the root opened as rootfd is in place (see scan.h); otherwise marks the
  // result vanished. Leaves the marker when the root is in place without one.
  bool rootInPlace(int rootfd);
  base::Status walkDir(int fd, Mode mode, bool isRoot);
  // One name the walk listed (rel_ is its path; type its d_type), and a directory.
  void walkEntry(int dfd, const char* cname, unsigned char type, Mode mode);
  void walkSubdir(int dfd, const char* cname, Mode mode);
  // Full scans: counts a path left out.
  void leftOut(Skipped::Reason why, std::string path);
  void fileCheck(int dirfd, const char* name, const struct stat& st, const std::string& rel);
  void limitedScan(int rootfd);
  void gonePass();
  void replacedKind(const std::string& p, bool isDir);

  // Hashes a file seen unsettled that has not changed for the settle time, for the
  // look that finds it settled.
  void hashEarly(int dirfd, const char* name, const std::string& rel, int64_t size, int64_t mtime);
  // Reads and hashes size bytes of name; nothing when that fails or the file changed
  // meanwhile (then its observation is dropped: it starts settling again).
  std::optional<pcp::FileHash> hashFile(int dirfd, const char* name, const std::string& rel,
                                        int64_t size, int64_t mtime);

  // Adds what a step of the folder did to the result.
  void take(Folder::ScanStep step);
  void store(const std::string& rel, int64_t size, int64_t mtime, uint32_t mode,
             const pcp::FileHash& h) {
    take(f_.StoreScanned(rel, size, mtime, mode, h, at_));
  }
  void gone(std::string_view rel) { take(f_.StoreGone(rel, at_)); }

  Folder& f_;
  const ScanOptions& o_;
  const Folder::ScanStamp at_;
  bool sendOnly_ = false;
  // Piece hashes this scan may still take early: a bound on what the observations
  // hold between two looks.
  int64_t earlyLeft_ = kEarlyPieces;
  static constexpr int64_t kEarlyPieces = 65536;
  ScanResult res_;
  std::string rel_;  // the path being looked at, reused to avoid an allocation per file
  // Full scans: accepted paths seen on disk, kept in one buffer.
  std::string seenBuf_;
  std::vector<std::pair<size_t, size_t>> seen_;
  // Full scans: directories (with a trailing "/") that could not be listed.
  std::vector<std::string> unreadable_;
  // Full scans: paths left out, by reason.
  std::array<Skipped, 4> leftOut_{};
  size_t listed_ = 0;  // names the last walkDir listed
  static constexpr size_t kFirstLeftOut = 3;
};

void Scanner::take(Folder::ScanStep step) {
  if (step.Stored) res_.Changed.push_back(std::move(*step.Stored));
  if (step.Unsettled) res_.Unsettled++;
}

void Scanner::leftOut(Skipped::Reason why, std::string path) {
  Skipped& s = leftOut_[static_cast<size_t>(why)];
  s.Why = why;
  s.Count++;
  if (s.First.size() < kFirstLeftOut) s.First.push_back(std::move(path));
}

void Scanner::fileCheck(int dirfd, const char* name, const struct stat& st,
                        const std::string& rel) {
  int64_t size = st.st_size;
  int64_t mtime = base::TimespecMillis(st.st_mtim);
  const uint32_t mode = st.st_mode & kModeBits;
  std::shared_ptr<const pcp::FileHash> early;
  switch (f_.LookAtFile(rel, size, mtime, mode, at_, early)) {
    case Look::kUnchanged:
    case Look::kSkip:
      return;
    case Look::kMode:
      take(f_.StoreScannedMode(rel, mode, at_));
      return;
    case Look::kUnsettled:
      res_.Unsettled++;
      if (!early) hashEarly(dirfd, name, rel, size, mtime);
      return;
    case Look::kHash:
      break;
  }
  if (early) {
    // Both looks saw this size and time, and the hash was read between them.
    store(rel, size, mtime, mode, *early);
    if (o_.OnHashed) o_.OnHashed(early->Root, early->Hashes);
    return;
  }
  auto h = hashFile(dirfd, name, rel, size, mtime);
  if (!h) {
    res_.Unsettled++;
    return;
  }
  store(rel, size, mtime, mode, *h);
  if (o_.OnHashed) o_.OnHashed(h->Root, h->Hashes);
}

void Scanner::hashEarly(int dirfd, const char* name, const std::string& rel, int64_t size,
                        int64_t mtime) {
  // A file written in the last settle time is likely to change again before its
  // next look: it is read only once it has settled.
  if (at_.Settle <= 0 || mtime > at_.Now - at_.Settle || cancelled()) return;
  const int64_t pieces = pcp::PieceCount(size, pcp::PieceSize(size));
  if (pieces > earlyLeft_) return;
  earlyLeft_ -= pieces;
  if (auto h = hashFile(dirfd, name, rel, size, mtime)) {
    f_.KeepEarlyHash(rel, size, mtime, std::move(*h));
  }
}

std::optional<pcp::FileHash> Scanner::hashFile(int dirfd, const char* name, const std::string& rel,
                                               int64_t size, int64_t mtime) {
  base::Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return std::nullopt;
  auto h = pcp::HashFd(fd.Get(), size, o_.Cancel.get());
  fd.Reset(-1);
  if (!h) return std::nullopt;  // the observation stays: the next scan hashes it again
  struct stat after {};
  if (::fstatat(dirfd, name, &after, 0) != 0 || after.st_size != size ||
      base::TimespecMillis(after.st_mtim) != mtime) {
    f_.ForgetObservation(rel);  // changed while it was hashed: start settling again
    return std::nullopt;
  }
  return std::move(*h);
}

base::Status Scanner::walkDir(int fd, Mode mode, bool isRoot) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    if (isRoot) return base::FailErrno("scan " + o_.Root, err);
    unreadable_.push_back(rel_);
    return base::Ok();
  }
  Listing list = ListSorted(d);
  if (list.Err != 0) {
    if (isRoot) {
      ::closedir(d);
      return base::FailErrno("scan " + o_.Root, list.Err);
    }
    // Go on with what was listed; records below stay as they are (see gonePass).
    unreadable_.push_back(rel_);
  }
  const size_t baseLen = rel_.size();
  for (const Listing::Ent& e : list.Ents) {
    if (cancelled()) break;
    rel_.resize(baseLen);
    rel_.append(list.Name(e));
    walkEntry(::dirfd(d), list.Names.data() + e.Off, e.Type, mode);
  }
  rel_.resize(baseLen);
  ::closedir(d);
  listed_ = list.Ents.size();  // set last: the walks below set it too
  return base::Ok();
}

void Scanner::walkEntry(int dfd, const char* cname, unsigned char type, Mode mode) {
  const std::string_view name(cname);
  struct stat st {};
  bool haveSt = false;
  if (type == DT_UNKNOWN) {
    if (::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
    } else {
      haveSt = true;
      type = IFTODT(st.st_mode);
    }
  }
  if (type == DT_DIR) {
    walkSubdir(dfd, cname, mode);
    return;
  }
  if (!accepted(rel_, name)) {
    // Names left out on purpose (the engine's own, downloads, lock files, hidden
    // paths of a send-only folder) are not reported.
    if (mode == Mode::kFull && !name.starts_with(kReservedPrefix) && !Ignored(name) &&
        !(sendOnly_ && HasHiddenElement(rel_))) {
      leftOut(rel_.size() > kMaxPathBytes ? Skipped::Reason::kLong : Skipped::Reason::kName, rel_);
    }
    return;
  }
  if (mode == Mode::kFull) {
    seen_.emplace_back(seenBuf_.size(), rel_.size());
    seenBuf_ += rel_;
  }
  // Links, devices, pipes and sockets count as seen but are never indexed.
  if (type != DT_REG && (haveSt || type != DT_UNKNOWN)) {
    if (mode == Mode::kFull && type == DT_LNK) leftOut(Skipped::Reason::kLink, rel_);
    return;
  }
  if (!haveSt && ::fstatat(dfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode)) return;
  fileCheck(dfd, cname, st, rel_);
}

void Scanner::walkSubdir(int dfd, const char* cname, Mode mode) {
  const std::string_view name(cname);
  if (name.starts_with(kReservedPrefix)) return;
  if (mode == Mode::kFull && sendOnly_ && name.starts_with('.')) return;
  // Nothing below a name that no path may hold can be indexed.
  if (!IsCleanElement(name) || rel_.size() >= kMaxPathBytes) {
    if (mode == Mode::kFull) {
      leftOut(IsCleanElement(name) ? Skipped::Reason::kLong : Skipped::Reason::kName, rel_ + "/");
    }
    return;
  }
  int sub = ::openat(dfd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    if (!IsMissing(errno)) unreadable_.push_back(rel_ + "/");
    return;
  }
  // A file that became a directory (full scans find it in the gone pass).
  if (mode == Mode::kPaths && f_.IsLive(rel_)) gone(rel_);
  rel_ += '/';
  listed_ = 1;  // a directory that cannot be listed is not known to be empty
  (void)walkDir(sub, mode, false);
  if (mode == Mode::kFull && listed_ == 0) leftOut(Skipped::Reason::kEmptyDir, rel_);
}

void Scanner::gonePass() {
  std::vector<std::string_view> seen;
  seen.reserve(seen_.size());
  for (auto [off, len] : seen_) seen.emplace_back(seenBuf_.data() + off, len);
  // The walk lists each directory in name order, which matches the byte order of
  // whole paths except where a directory name is a prefix of a sibling's name.
  if (!std::is_sorted(seen.begin(), seen.end())) std::sort(seen.begin(), seen.end());

  const std::vector<std::string> missing = f_.LiveNotIn(seen);
  for (const auto& p : missing) {
    // A directory that could not be listed hides its files; they are left alone
    // until it can be read again rather than announced as deleted everywhere.
    bool hidden = std::any_of(unreadable_.begin(), unreadable_.end(),
                              [&](const std::string& u) { return p.starts_with(u); });
    if (!hidden) gone(p);
  }
}

namespace {

// Whether the directory holds nothing but the engine's own names.
bool EmptyButReserved(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n(de->d_name);
    if (n == "." || n == ".." || n.starts_with(kReservedPrefix)) continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

}  // namespace

bool Scanner::rootInPlace(int rootfd) {
  struct stat root {};
  if (::fstat(rootfd, &root) != 0) {
    res_.Status = base::FailErrno("scan " + o_.Root, errno);
    return false;
  }
  const auto dev = static_cast<uint64_t>(root.st_dev);
  struct stat marker {};
  const std::string name(kRootMarker);
  if (::fstatat(rootfd, name.c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(marker.st_mode)) {
    res_.RootDev = dev;
    return true;
  }
  const bool holdsFiles = f_.LiveCount() > 0;
  // Without the marker, files the index holds and a root that has nothing (or is
  // another file system) mean the folder's content is elsewhere, not deleted. A
  // root with content on the same device is the folder (its marker was removed,
  // or it predates markers).
  if (holdsFiles && ((o_.RootDev != 0 && dev != o_.RootDev) || EmptyButReserved(rootfd))) {
    res_.Vanished = true;
    return false;
  }
  // A marker that cannot be made (a read-only folder) only loses this safeguard.
  int fd = ::openat(rootfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  res_.RootDev = dev;
  return true;
}

void Scanner::limitedScan(int rootfd) {
  auto only = f_.Limited();
  std::sort(only->begin(), only->end());
  Resolver resolver(rootfd);
  for (const auto& p : *only) {
    if (cancelled()) break;
    if (!IsCleanPath(p)) continue;
    Lookup l = resolver.Find(p);
    if (l.State == Lookup::kMissing) {
      if (f_.IsLive(p)) gone(p);
    } else if (l.State == Lookup::kFound && S_ISREG(l.St.st_mode)) {
      fileCheck(l.Parent, l.Base.c_str(), l.St, p);
    }
  }
}

ScanResult Scanner::Full() {
  base::Fd root(::open(o_.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) {
    res_.Vanished = IsMissing(errno);
    res_.Status = base::FailErrno("scan " + o_.Root, errno);
    return std::move(res_);
  }
  if (!rootInPlace(root.Get())) return std::move(res_);
  if (f_.Limited()) {
    limitedScan(root.Get());
    return std::move(res_);
  }
  rel_.clear();
  if (auto s = walkDir(root.Release(), Mode::kFull, true); !s) {
    res_.Status = s;
    return std::move(res_);
  }
  if (cancelled()) {
    res_.Status = base::Fail(o_.Cancel->Err());
    return std::move(res_);
  }
  gonePass();
  res_.LeftOut.emplace();
  for (auto& s : leftOut_) {
    if (s.Count > 0) res_.LeftOut->push_back(std::move(s));
  }
  return std::move(res_);
}

// p exists as a directory (is_dir) or a file. Every directory above it and a
// directory p itself can hold no file any more, and a file p no files below it:
// records of the old kind are deletions now, not only at the next full scan.
void Scanner::replacedKind(const std::string& p, bool isDir) {
  for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
    std::string up = p.substr(0, i);
    if (f_.IsLive(up)) gone(up);
  }
  if (isDir) {
    if (f_.IsLive(p)) gone(p);
    return;
  }
  for (const auto& r : f_.LiveAtOrBelow(p)) {
    if (r != p) gone(r);
  }
}

ScanResult Scanner::Paths(const std::vector<std::string>& paths) {
  // Without the root in place nothing can be told about the paths: in particular
  // their absence is not a deletion (the folder may sit on a drive that is gone).
  base::Fd root(::open(o_.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) {
    res_.Vanished = IsMissing(errno);
    return std::move(res_);
  }
  if (!rootInPlace(root.Get())) return std::move(res_);
  Resolver resolver(root.Get());
  for (const auto& p : paths) {
    if (cancelled()) break;
    if (!IsCleanPath(p)) continue;
    Lookup l = resolver.Find(p);
    if (l.State == Lookup::kMissing) {
      Resolver below(root.Get());
      for (const auto& r : f_.LiveAtOrBelow(p)) {
        if (below.Find(r).State == Lookup::kMissing) gone(r);
      }
    } else if (l.State == Lookup::kFound && S_ISDIR(l.St.st_mode)) {
      replacedKind(p, true);
      int sub = ::openat(l.Parent, l.Base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      rel_ = p + "/";
      (void)walkDir(sub, Mode::kPaths, false);
    } else if (l.State == Lookup::kFound && S_ISREG(l.St.st_mode) &&
               accepted(p, base::BaseName(p))) {
      replacedKind(p, false);
      fileCheck(l.Parent, l.Base.c_str(), l.St, p);
    }
  }
  return std::move(res_);
}

ScanResult Scan(Folder& folder, const ScanOptions& opts) {
  return Scanner(folder, opts).Full();
}

ScanResult ScanPaths(Folder& folder, const ScanOptions& opts,
                     const std::vector<std::string>& paths) {
  return Scanner(folder, opts).Paths(paths);
}

}  // namespace veltrane::index
