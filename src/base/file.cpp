#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/atomic_file.h"

namespace veltrane::base {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open " + path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return FailErrno("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

Status AtomicFile::Open(const std::string& path, mode_t mode) {
  path_ = path;
  tmp_ = path + ".tmp";
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) return FailErrno("open " + tmp_, errno);
  ::fchmod(fd_, mode);  // an old temporary file may carry other bits
  return Ok();
}

Status AtomicFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + tmp_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status AtomicFile::Commit(bool sync) {
  Status st = Ok();
  if (sync && ::fsync(fd_) != 0) st = FailErrno("sync " + tmp_, errno);
  if (::close(fd_) != 0 && st) st = FailErrno("close " + tmp_, errno);
  fd_ = -1;
  if (st && ::rename(tmp_.c_str(), path_.c_str()) != 0) st = FailErrno("rename " + tmp_, errno);
  if (!st) ::unlink(tmp_.c_str());
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  AtomicFile f;
  if (auto st = f.Open(path, mode); !st) return Fail(st.error());
  if (auto st = f.Write(data); !st) return Fail(st.error());
  return f.Commit(sync);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return FailErrno("mkdir " + path, ENOTDIR);
  }
  std::string parent(DirName(path));
  if (!parent.empty() && parent != path) {
    if (auto r = MkdirAll(parent, mode); !r) return Fail(r.error());
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir " + path, errno);
  return Ok();
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string_view BaseName(std::string_view path) {
  auto pos = path.rfind('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string_view DirName(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t TimespecMillis(const struct timespec& ts) {
  // Truncate towards negative infinity so that times before 1970 stay consistent.
  int64_t ms = static_cast<int64_t>(ts.tv_sec) * 1000;
  return ms + ts.tv_nsec / 1000000;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return {};
}

}  // namespace veltrane::base
