// The origin's two file-backed endpoints: the downloads directory and the reports file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/server.h"

namespace veltrane::origin {

// Files directly inside one directory, opened without following symbolic links.
// Thread-safe (the directory descriptor is only read).
class Downloads {
 public:
  // Opens the directory; it stays the served one even when renamed later.
  static base::Result<Downloads> Open(const std::string& dir);

  // Opens the regular file NAME (already percent-decoded) for reading. A name with
  // "/", NUL, "." or "..", a symbolic link, or anything but a regular file fails
  // with kind kNotFound, as does a missing file.
  base::Result<base::Fd> OpenFile(std::string_view name) const;

 private:
  explicit Downloads(base::Fd dir) : dir_(std::move(dir)) {}
  base::Fd dir_;
};

// The compact one-line form of a report: a JSON object of strings, at most
// kMaxReport bytes of input. Anything else fails with kind kInvalid. Pure.
inline constexpr size_t kMaxReport = 64 * 1024;
base::Result<std::string> ReportLine(std::string_view body);

// Appends lines to one file (created with mode 0600) that is rotated by size: a line
// that would take the file past max_bytes first renames it to PATH.1 (replacing the
// older one) and starts a new file. So at most two files are kept, each within
// max_bytes unless its only line is larger. Thread-safe: one write per line under a
// mutex, to a descriptor opened for appending; the rename happens under it too.
class ReportFile {
 public:
  static base::Result<ReportFile> Open(const std::string& path, int64_t maxBytes);
  base::Status Append(std::string line);

  ReportFile(ReportFile&& o) noexcept
      : path_(std::move(o.path_)), maxBytes_(o.maxBytes_), fd_(std::move(o.fd_)) {}

 private:
  ReportFile(std::string path, int64_t maxBytes, base::Fd fd)
      : path_(std::move(path)), maxBytes_(maxBytes), fd_(std::move(fd)) {}
  base::Status rotateLocked(size_t incoming);

  std::string path_;
  int64_t maxBytes_;
  base::Fd fd_;  // guarded by mu_
  std::mutex mu_;
};

}  // namespace veltrane::origin
