#include "base/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#define VELTRANE_OPENAT2 1
#endif

#include "base/file.h"

namespace veltrane::base {

namespace {

Error LinkError() {
  return Error("the path passes through a symbolic link", ErrorKind::kInvalid);
}

// Opens one element of a directory path below at.
Result<Fd> OpenElement(int at, const std::string& elem, bool create, int dirMode) {
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::openat(at, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    struct stat st {};
    if (::fstatat(at, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(LinkError());
    }
    if (err == ENOENT && create && attempt == 0) {
      if (::mkdirat(at, elem.c_str(), static_cast<mode_t>(dirMode)) != 0 && errno != EEXIST) {
        return FailErrno("mkdir " + elem, errno);
      }
      continue;  // open what is there now; a link put in its place still fails
    }
    return FailErrno("open " + elem, err);
  }
  return FailErrno("open " + elem, ENOENT);
}

// Splits rel into its directory part and its last element.
std::pair<std::string_view, std::string> Split(std::string_view rel) {
  return {DirName(rel), std::string(BaseName(rel))};
}

#ifdef VELTRANE_OPENAT2
std::atomic<bool> noOpenat2{false};  // the kernel has no openat2 (before Linux 5.6)

// The directory rel below at in one call, refusing links anywhere on the way as
// the walk below does; -1 when that does not give it (missing, a link, an old
// kernel), for the walk to make it or say why.
int OpenDirWhole(int at, std::string_view rel) {
  if (noOpenat2.load(std::memory_order_relaxed)) return -1;
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string path(rel);
  long fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) noOpenat2 = true;
  return fd < 0 ? -1 : static_cast<int>(fd);
}
#endif

}  // namespace

Status SetModeIn(int dir, const std::string& name, std::string_view shown, uint32_t mode) {
  if (::fchmodat(dir, name.c_str(), static_cast<mode_t>(mode & 0777), 0) != 0) {
    return FailErrno("set mode " + std::string(shown), errno);
  }
  return Ok();
}

Status SetModeBeneath(const std::string& root, std::string_view rel, uint32_t mode) {
  auto dir = OpenDirBeneath(root, DirName(rel), false);
  if (!dir) return Fail(dir.error());
  return SetModeIn(dir->Get(), std::string(BaseName(rel)), rel, mode);
}

Result<Fd> OpenDirBeneath(const std::string& root, std::string_view rel, bool create, int dirMode) {
  Fd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.Get() < 0) return FailErrno("open " + root, errno);
  if (rel.empty()) return cur;
  return OpenDirBeneath(cur.Get(), rel, create, dirMode);
}

Result<Fd> OpenDirBeneath(int rootDir, std::string_view rel, bool create, int dirMode) {
#ifdef VELTRANE_OPENAT2
  // A path with ".." in it goes the walk, which refuses that element.
  if (!rel.empty() && rel.find("..") == std::string_view::npos) {
    if (int fd = OpenDirWhole(rootDir, rel); fd >= 0) return Fd(fd);
  }
#endif
  Fd cur;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string elem(rel.substr(start, slash - start));
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") return Fail("the path leaves the folder", ErrorKind::kInvalid);
    auto next = OpenElement(cur.Get() >= 0 ? cur.Get() : rootDir, elem, create, dirMode);
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  if (cur.Get() >= 0) return cur;
  // rel names rootDir itself.
  cur.Reset(::openat(rootDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.Get() < 0) return FailErrno("open the folder", errno);
  return cur;
}

Result<DiskStat> StatBeneath(const std::string& root, std::string_view rel) {
  auto [dir, base] = Split(rel);
  auto fd = OpenDirBeneath(root, dir, false);
  if (!fd) {
    if (fd.error().Is(ErrorKind::kNotFound) || fd.error().Sys() == ENOTDIR) return DiskStat{};
    return Fail(fd.error());
  }
  return StatIn(fd->Get(), base, rel);
}

Result<DiskStat> StatIn(int dir, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DiskStat{};
    return FailErrno("stat " + std::string(shown), errno);
  }
  DiskStat out;
  out.Exists = true;
  out.Regular = S_ISREG(st.st_mode);
  out.Size = st.st_size;
  out.Mtime = TimespecMillis(st.st_mtim);
  return out;
}

Result<Fd> OpenFileBeneath(const std::string& root, std::string_view rel, int flags, int mode,
                           bool createDirs) {
  auto [dir, base] = Split(rel);
  if (base.empty() || base == "." || base == "..") {
    return Fail("not a file path: " + std::string(rel), ErrorKind::kInvalid);
  }
  auto fd = OpenDirBeneath(root, dir, createDirs);
  if (!fd) return Fail(fd.error());
  int f = ::openat(fd->Get(), base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(LinkError());
    return FailErrno("open " + std::string(rel), err);
  }
  return Fd(f);
}

Status SetTimesBeneath(const std::string& root, std::string_view rel, int64_t mtimeMs) {
  auto [dir, base] = Split(rel);
  auto fd = OpenDirBeneath(root, dir, false);
  if (!fd) return Fail(fd.error());
  return SetTimesIn(fd->Get(), base, rel, mtimeMs);
}

Status SetTimesIn(int dir, const std::string& name, std::string_view shown, int64_t mtimeMs) {
  struct timespec ts {};
  int64_t sec = mtimeMs / 1000, ms = mtimeMs % 1000;
  if (ms < 0) {
    sec -= 1;
    ms += 1000;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(ms * 1000000);
  struct timespec times[2] = {ts, ts};
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailErrno("set times " + std::string(shown), errno);
  }
  return Ok();
}

Status RemoveBeneath(const std::string& root, std::string_view rel) {
  auto [dir, base] = Split(rel);
  auto fd = OpenDirBeneath(root, dir, false);
  if (!fd) {
    if (fd.error().Is(ErrorKind::kNotFound)) return Ok();
    return Fail(fd.error());
  }
  if (::unlinkat(fd->Get(), base.c_str(), 0) != 0 && errno != ENOENT) {
    return FailErrno("remove " + std::string(rel), errno);
  }
  return Ok();
}

namespace {

// The directories of both ends of a move beneath root, opened without following a
// link (the target's created when missing), and the two names within them.
struct MoveEnds {
  Fd Src, Dst;
  std::string SrcName, DstName;
};

Result<MoveEnds> OpenMoveEnds(const std::string& root, std::string_view from, std::string_view to) {
  auto [fdir, fbase] = Split(from);
  auto [tdir, tbase] = Split(to);
  auto src = OpenDirBeneath(root, fdir, false);
  if (!src) return Fail(src.error());
  auto dst = OpenDirBeneath(root, tdir, true);
  if (!dst) return Fail(dst.error());
  return MoveEnds{std::move(*src), std::move(*dst), std::move(fbase), std::move(tbase)};
}

}  // namespace

Status RenameBeneath(const std::string& root, std::string_view from, std::string_view to,
                     bool replace) {
  auto ends = OpenMoveEnds(root, from, to);
  if (!ends) return Fail(ends.error());
  const Fd& src = ends->Src;
  const Fd& dst = ends->Dst;
  const std::string& fbase = ends->SrcName;
  const std::string& tbase = ends->DstName;
  int rc;
  if (replace) {
    rc = ::renameat(src.Get(), fbase.c_str(), dst.Get(), tbase.c_str());
  } else {
#ifdef RENAME_NOREPLACE
    rc = ::renameat2(src.Get(), fbase.c_str(), dst.Get(), tbase.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = -2;
#else
    rc = -2;
#endif
    if (rc == -2) {  // no atomic form here: check, then rename
      struct stat st {};
      if (::fstatat(dst.Get(), tbase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        rc = -1;
      } else {
        rc = ::renameat(src.Get(), fbase.c_str(), dst.Get(), tbase.c_str());
      }
    }
  }
  if (rc != 0) return FailErrno("rename " + std::string(from), errno);
  return Ok();
}

namespace {

// Copies the file fbase in sfd to tbase in dfd, keeping its modification time.
Status CopyAcross(int sfd, const std::string& fbase, int dfd, const std::string& tbase) {
  Fd in(::openat(sfd, fbase.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.Get() < 0) return FailErrno("open " + fbase, errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return FailErrno("stat " + fbase, errno);
  Fd out(::openat(dfd, tbase.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.Get() < 0) return FailErrno("create " + tbase, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("read " + fbase, errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.Get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return FailErrno("write " + tbase, errno);
      off += w;
    }
  }
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::futimens(out.Get(), times) != 0) return FailErrno("set times " + tbase, errno);
  if (::close(out.Release()) != 0) return FailErrno("close " + tbase, errno);
  return Ok();
}

}  // namespace

Status MoveBeneath(const std::string& root, std::string_view from, std::string_view to) {
  auto st = RenameBeneath(root, from, to);
  if (st || !st.error().Is(ErrorKind::kCrossDevice)) return st;
  auto ends = OpenMoveEnds(root, from, to);
  if (!ends) return Fail(ends.error());
  const int src = ends->Src.Get(), dst = ends->Dst.Get();
  const std::string& tbase = ends->DstName;
  if (auto c = CopyAcross(src, ends->SrcName, dst, tbase); !c) {
    ::unlinkat(dst, tbase.c_str(), 0);
    return c;
  }
  if (::unlinkat(src, ends->SrcName.c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(dst, tbase.c_str(), 0);
    return FailErrno("remove " + std::string(from), err);
  }
  return Ok();
}

void RemoveEmptyParents(const std::string& root, std::string_view dir) {
  std::string rel(dir);
  while (!rel.empty() && rel != ".") {
    auto [parent, base] = Split(rel);
    auto fd = OpenDirBeneath(root, parent, false);
    if (!fd) return;
    // rmdir refuses a directory that is not empty, which is where this stops.
    if (::unlinkat(fd->Get(), base.c_str(), AT_REMOVEDIR) != 0) return;
    rel = std::string(parent);
  }
}

namespace {

// The names in the open directory dir (which stays open).
Result<std::vector<std::string>> NamesIn(int dir) {
  int dup = ::dup(dir);
  if (dup < 0) return FailErrno("list directory", errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return FailErrno("list directory", err);
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Removes name in dir, and everything in it when it is a directory; depth bounds
// the recursion.
Status RemoveTreeIn(int dir, const std::string& name, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return FailErrno("remove " + name, errno);
  if (depth <= 0) return Fail("remove " + name + ": nested too deeply");
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.Get() < 0) return FailErrno("open " + name, errno);
  auto names = NamesIn(sub.Get());
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (auto st = RemoveTreeIn(sub.Get(), n, depth - 1); !st) return st;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return FailErrno("remove " + name, errno);
  }
  return Ok();
}

}  // namespace

Status RemoveTreeBeneath(const std::string& root, std::string_view rel) {
  auto [dir, base] = Split(rel);
  if (base.empty() || base == "." || base == "..") {
    return Fail("the path leaves the folder", ErrorKind::kInvalid);
  }
  auto fd = OpenDirBeneath(root, dir, false);
  if (!fd) return fd.error().Is(ErrorKind::kNotFound) ? Ok() : Fail(fd.error());
  return RemoveTreeIn(fd->Get(), base, 256);
}

Result<std::vector<std::string>> ListBeneath(const std::string& root, std::string_view rel) {
  auto fd = OpenDirBeneath(root, rel, false);
  if (!fd) return Fail(fd.error());
  return NamesIn(fd->Get());
}

}  // namespace veltrane::base
