#include "engine/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::engine {

int DirModeFor(uint32_t fileMode) {
  if (fileMode == 0) return 0755;
  int mode = 0700;
  if (fileMode & 040) mode |= 050;
  if (fileMode & 004) mode |= 005;
  return mode;
}

base::Status WriteAt(int fd, std::string_view data, int64_t off) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::FailErrno("write part file", errno);
    done += static_cast<size_t>(n);
  }
  // Start writing the piece back now, so that the fsync at the end of the download
  // waits for the last pieces only rather than for the whole file. Advisory: the
  // fsync reports any write error.
  (void)::sync_file_range(fd, off, static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
  return base::Ok();
}

bool ReadAt(int fd, std::string& buf, int64_t n, int64_t off) {
  buf.resize(static_cast<size_t>(n));
  for (int64_t got = 0; got < n;) {
    ssize_t k = ::pread(fd, buf.data() + got, static_cast<size_t>(n - got), off + got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += k;
  }
  return true;
}

}  // namespace veltrane::engine
