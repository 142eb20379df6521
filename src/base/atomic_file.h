// AtomicFile: a file written under a temporary name and renamed over its final name
// when complete, so that readers see either the old or the whole new content. For
// contents too large to build in memory first (WriteFileAtomic does that for the
// rest).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::base {

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~AtomicFile();

  // Creates path + ".tmp" with mode (truncating an old one).
  Status Open(const std::string& path, mode_t mode);
  // Appends data.
  Status Write(std::string_view data);
  // Flushes to stable storage when sync is set, closes, and renames over path.
  Status Commit(bool sync);

 private:
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
};

}  // namespace veltrane::base
