#include "cmd/veltrane-origin/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace veltrane::origin {

using base::Fail;
using base::Fd;

base::Result<Downloads> Downloads::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + dir, errno);
  return Downloads(Fd(fd));
}

base::Result<Fd> Downloads::OpenFile(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail("no such download", base::ErrorKind::kNotFound);
  }
  std::string n(name);
  // O_NOFOLLOW refuses a link as the last element; the name has no other elements.
  // O_NONBLOCK keeps a FIFO planted in the directory from stalling the open.
  int fd = ::openat(dir_.Get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("no such download", base::ErrorKind::kNotFound);
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("no such download", base::ErrorKind::kNotFound);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

base::Result<std::string> ReportLine(std::string_view body) {
  if (body.size() > kMaxReport) return Fail("report too large", base::ErrorKind::kInvalid);
  auto doc = base::ParseJson(body);
  if (!doc || !doc->is_object())
    return Fail("report is not a JSON object", base::ErrorKind::kInvalid);
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_string())
      return Fail("report field is not a string: " + k, base::ErrorKind::kInvalid);
  }
  return doc->dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

namespace {

base::Result<Fd> OpenForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  return Fd(fd);
}

}  // namespace

base::Result<ReportFile> ReportFile::Open(const std::string& path, int64_t maxBytes) {
  auto fd = OpenForAppend(path);
  if (!fd) return base::Fail(fd.error());
  return ReportFile(path, maxBytes, std::move(*fd));
}

base::Status ReportFile::rotateLocked(size_t incoming) {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return base::FailErrno("stat " + path_, errno);
  if (st.st_size == 0 || st.st_size + static_cast<int64_t>(incoming) <= maxBytes_) {
    return base::Ok();
  }
  std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    return base::FailErrno("rename " + path_ + " to " + old, errno);
  }
  auto fd = OpenForAppend(path_);
  if (!fd) return base::Fail(fd.error());
  fd_ = std::move(*fd);
  return base::Ok();
}

base::Status ReportFile::Append(std::string line) {
  line += '\n';
  std::lock_guard lock(mu_);
  if (auto s = rotateLocked(line.size()); !s) return base::Fail(s.error());
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_.Get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("write report", errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace veltrane::origin
