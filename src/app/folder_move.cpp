#include "app/folder_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/folder_rules.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"

namespace veltrane::app {

namespace {

constexpr std::string_view kMoveTempPrefix = ".veltrane-move-";
constexpr const char* kMoveNote = "moving.json";

}  // namespace

namespace internal {

namespace {

using base::Fd;

// One entry taken out of the source, with its status when it was copied: the
// removal compares against it so that nothing changed after the copy is lost.
struct Copied {
  std::string Name;
  struct stat St {};
  bool Unstable = false;  // changed while it was being copied: never removed
  std::vector<Copied> Children;
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same object with the same content and mode as when it was copied. The
// change time is left out: removing one name of a file with several links
// changes it on the others.
bool Unchanged(const struct stat& was, const struct stat& now) {
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino) return false;
  if ((was.st_mode & S_IFMT) != (now.st_mode & S_IFMT)) return false;
  if (S_ISDIR(now.st_mode)) return true;  // its children are compared one by one
  return was.st_size == now.st_size && was.st_mode == now.st_mode &&
         SameTime(was.st_mtim, now.st_mtim);
}

base::Status WriteAll(int fd, const char* data, size_t n, const std::string& what) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::FailErrno("write " + what, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

base::Status CopyContent(int in, int out, const std::string& what) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::FailErrno("read " + what, errno);
    if (r == 0) return base::Ok();
    if (auto st = WriteAll(out, buf.data(), static_cast<size_t>(r), what); !st) {
      return base::Fail(st.error());
    }
  }
}

// The names in a directory, read through a duplicate so that fd stays usable.
base::Result<std::vector<std::string>> ListNames(int fd, const std::string& what) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::FailErrno("read directory " + what, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int err = errno;
    ::close(dup);
    return base::FailErrno("read directory " + what, err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::FailErrno("read directory " + what, err);
  return names;
}

base::Result<Fd> OpenDirAt(int dir, const std::string& name, const std::string& what) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + what, errno);
  return Fd(fd);
}

base::Status CopyLink(int fromDir, const std::string& name, int toDir, const struct stat& st,
                      const std::string& what) {
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t n = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
  if (n < 0) return base::FailErrno("read link " + what, errno);
  // A link that grew since it was looked at is copied on the next attempt.
  if (static_cast<size_t>(n) >= target.size()) return base::Fail("link changed: " + what);
  target.resize(static_cast<size_t>(n));
  if (::symlinkat(target.c_str(), toDir, name.c_str()) != 0) {
    return base::FailErrno("create link " + what, errno);
  }
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(toDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::FailErrno("set times " + what, errno);
  }
  return base::Ok();
}

// Copies the contents of from_dir into to_dir, depth first, adding what it
// copied to out. where is from_dir's path, for error texts.
base::Status CopyDir(int fromDir, int toDir, const std::string& where, std::vector<Copied>& out) {
  auto names = ListNames(fromDir, where);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    std::string what = base::JoinPath(where, name);
    Copied c;
    c.Name = name;
    if (::fstatat(fromDir, name.c_str(), &c.St, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::FailErrno("stat " + what, errno);
    }
    if (S_ISDIR(c.St.st_mode)) {
      if (::mkdirat(toDir, name.c_str(), 0755) != 0) return base::FailErrno("mkdir " + what, errno);
      auto src = OpenDirAt(fromDir, name, what);
      if (!src) return base::Fail(src.error());
      auto dst = OpenDirAt(toDir, name, what);
      if (!dst) return base::Fail(dst.error());
      if (auto st = CopyDir(src->Get(), dst->Get(), what, c.Children); !st) {
        return base::Fail(st.error());
      }
      // The entries made in it are on stable storage before the source goes.
      if (::fsync(dst->Get()) != 0) return base::FailErrno("sync " + what, errno);
    } else if (S_ISREG(c.St.st_mode)) {
      auto st = CopyFileTimes(fromDir, name, toDir);
      if (!st) return base::Fail(st.error());
      struct stat after {};
      c.Unstable = ::fstatat(fromDir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !Unchanged(*st, after);
      c.St = *st;
    } else if (S_ISLNK(c.St.st_mode)) {
      if (auto st = CopyLink(fromDir, name, toDir, c.St, what); !st) {
        return base::Fail(st.error());
      }
    } else {
      continue;  // devices, pipes and sockets are no content to sync
    }
    out.push_back(std::move(c));
  }
  return base::Ok();
}

// Removes from dir what entries lists and has not changed since; the first
// reason something stays goes to first.
void RemoveCopied(int dir, const std::vector<Copied>& entries, const std::string& where,
                  std::optional<base::Error>& first) {
  auto keep = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (const Copied& c : entries) {
    std::string what = base::JoinPath(where, c.Name);
    struct stat now {};
    if (::fstatat(dir, c.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(base::Error::FromErrno("stat " + what, errno));
      continue;  // already gone: nothing of it is left
    }
    if (c.Unstable || !Unchanged(c.St, now)) {
      keep(base::Error(what + " changed during the move"));
      continue;
    }
    if (S_ISDIR(now.st_mode)) {
      auto sub = OpenDirAt(dir, c.Name, what);
      if (!sub) {
        keep(sub.error());
        continue;
      }
      RemoveCopied(sub->Get(), c.Children, what, first);
    }
    int flags = S_ISDIR(now.st_mode) ? AT_REMOVEDIR : 0;
    // A directory that gained entries after the walk is not empty and stays.
    if (::unlinkat(dir, c.Name.c_str(), flags) != 0)
      keep(base::Error::FromErrno("remove " + what, errno));
  }
}

void SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The copy half: to is made, filled and flushed, or removed again.
base::Result<std::vector<Copied>> CopyTree(const std::string& from, const std::string& to) {
  int sfd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return base::FailErrno("open " + from, errno);
  Fd src(sfd);
  // Exclusive: whatever the cleanup below removes was made here.
  if (::mkdir(to.c_str(), 0755) != 0) return base::FailErrno("mkdir " + to, errno);
  std::vector<Copied> copied;
  base::Status st = [&]() -> base::Status {
    int dfd = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return base::FailErrno("open " + to, errno);
    Fd dst(dfd);
    if (auto c = CopyDir(src.Get(), dst.Get(), from, copied); !c) return base::Fail(c.error());
    if (::fsync(dst.Get()) != 0) return base::FailErrno("sync " + to, errno);
    return base::Ok();
  }();
  if (!st) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    return base::Fail(st.error());
  }
  SyncDir(std::string(base::DirName(to)));
  return copied;
}

}  // namespace

base::Result<struct stat> CopyFileTimes(int fromDir, const std::string& name, int toDir) {
  int ifd =
      ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (ifd < 0) return base::FailErrno("open " + name, errno);
  Fd in(ifd);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return base::FailErrno("stat " + name, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail(name + " is no longer a regular file");
  // Made private first and given its bits once full, whatever the umask says.
  int ofd =
      ::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ofd < 0) return base::FailErrno("create " + name, errno);
  Fd out(ofd);
  if (auto c = CopyContent(in.Get(), out.Get(), name); !c) return base::Fail(c.error());
  if (::fchmod(out.Get(), st.st_mode & 0777) != 0) return base::FailErrno("chmod " + name, errno);
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::futimens(out.Get(), times) != 0) return base::FailErrno("set times " + name, errno);
  if (::fsync(out.Get()) != 0) return base::FailErrno("sync " + name, errno);
  if (::close(out.Release()) != 0) return base::FailErrno("close " + name, errno);
  return st;
}

base::Status MoveByCopy(const std::string& from, const std::string& to,
                        const std::function<void()>& afterCopy) {
  const std::string temp = MoveTempPlace(to);
  auto copied = CopyTree(from, temp);
  if (!copied) return base::Fail(copied.error());
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    auto err = base::Error::FromErrno("move " + temp + " to " + to, errno);
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);
    return base::Fail(err);
  }
  SyncDir(std::string(base::DirName(to)));
  if (afterCopy) afterCopy();
  std::optional<base::Error> first;
  if (Fd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      src.Get() >= 0) {
    RemoveCopied(src.Get(), *copied, from, first);
  } else {
    first = base::Error::FromErrno("open " + from, errno);
  }
  if (!first && ::rmdir(from.c_str()) != 0) first = base::Error::FromErrno("remove " + from, errno);
  if (first) return base::Fail("left behind: " + first->Text(), base::ErrorKind::kLeftBehind);
  SyncDir(std::string(base::DirName(from)));
  return base::Ok();
}

}  // namespace internal

std::string MoveTempPlace(const std::string& to) {
  return base::JoinPath(std::string(base::DirName(to)),
                        std::string(kMoveTempPrefix) + std::string(base::BaseName(to)));
}

base::Status NoteMove(const std::string& dataDir, const std::string& to) {
  base::OrderedJson j;
  j["temp"] = MoveTempPlace(to);
  return base::WriteFileAtomic(base::JoinPath(dataDir, kMoveNote), j.dump() + "\n", 0600);
}

void EndMove(const std::string& dataDir) {
  ::unlink(base::JoinPath(dataDir, kMoveNote).c_str());
}

std::optional<std::string> RemoveMoveLeftover(const std::string& dataDir) {
  auto text = base::ReadFile(base::JoinPath(dataDir, kMoveNote));
  if (!text) return std::nullopt;
  std::optional<std::string> removed;
  auto j = base::ParseJson(*text);
  std::string temp;
  if (j && j->is_object() && j->contains("temp") && (*j)["temp"].is_string()) {
    temp = CleanFilePath((*j)["temp"].get<std::string>());
  }
  // Only a place named as a temporary one: never a folder of the user's.
  if (temp.starts_with("/") && base::BaseName(temp).starts_with(kMoveTempPrefix)) {
    std::error_code ec;
    if (std::filesystem::symlink_status(temp, ec).type() == std::filesystem::file_type::directory) {
      std::filesystem::remove_all(temp, ec);
      if (!ec) removed = temp;
    }
  }
  EndMove(dataDir);
  return removed;
}

base::Status MoveTree(const std::string& fromPath, const std::string& toPath,
                      const std::function<void()>& afterCopy) {
  std::string from = CleanFilePath(fromPath);
  std::string to = CleanFilePath(toPath);
  // A copy into its own inside would walk what it is making.
  if (Within(from, to)) return base::Fail("cannot move " + from + " into itself: " + to);
  if (auto st = base::MkdirAll(std::string(base::DirName(to)), 0755); !st) {
    return base::Fail(st.error());
  }
  // rmdir removes only an empty folder, the one thing a free place may hold.
  ::rmdir(to.c_str());
  if (::rename(from.c_str(), to.c_str()) == 0) {
    internal::SyncDir(std::string(base::DirName(to)));
    internal::SyncDir(std::string(base::DirName(from)));
    return base::Ok();
  }
  if (errno != EXDEV) return base::FailErrno("move " + from + " to " + to, errno);
  return internal::MoveByCopy(from, to, afterCopy);
}

}  // namespace veltrane::app
