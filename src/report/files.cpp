#include "report/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "base/file.h"
#include "base/random.h"

namespace veltrane::report {

namespace {

constexpr size_t kIDLength = 22;
constexpr off_t kTailBytes = 24 * 1024;
constexpr size_t kTailLines = 80;

std::string Trimmed(std::string s) {
  const char* blank = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

}  // namespace

bool Off(const std::string& dir) {
  struct stat st {};
  return ::lstat(base::JoinPath(dir, kOffMarker).c_str(), &st) == 0;
}

base::Status SetOff(const std::string& dir, bool off) {
  std::string path = base::JoinPath(dir, kOffMarker);
  if (off) return base::WriteFileAtomic(path, kOffText, 0600);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::FailErrno("remove " + path, errno);
  }
  return base::Ok();
}

std::string InstallID(const std::string& dir) {
  // Reports are posted from several tasks at once: the first ones must not each make
  // an id of their own.
  static std::mutex making;
  std::lock_guard lock(making);
  std::string path = base::JoinPath(dir, "report-id");
  if (auto kept = base::ReadFile(path)) {
    std::string id = Trimmed(*kept);
    if (id.size() == kIDLength) return id;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : base::RandomBytes(kIDLength / 2)) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  (void)base::WriteFileAtomic(path, id, 0600);
  return id;
}

std::string LogTail(const std::string& path) {
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string window;
  if (::fstat(fd, &st) == 0) {
    off_t from = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
    window.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    while (got < window.size()) {
      ssize_t n =
          ::pread(fd, window.data() + got, window.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    window.resize(got);
  }
  ::close(fd);
  const bool full = window.size() == static_cast<size_t>(kTailBytes);
  while (!window.empty() && (window.back() == '\n' || window.back() == '\r')) window.pop_back();
  std::deque<std::string> lines;
  size_t at = 0;
  for (;;) {
    size_t nl = window.find('\n', at);
    lines.push_back(window.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (full && lines.size() > 1) lines.pop_front();
  while (lines.size() > kTailLines) lines.pop_front();
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace veltrane::report
