#include "base/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crc32c.h"

namespace veltrane::base {

namespace {

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLe32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

}  // namespace

void AppendFrame(std::string& out, char kind, std::string_view body) {
  std::string len;
  PutLe32(len, static_cast<uint32_t>(body.size() + 1));
  uint32_t crc = Crc32c(std::string_view(&kind, 1), Crc32c(len));
  crc = Crc32c(body, crc);
  out += len;
  PutLe32(out, crc);
  out += kind;
  out += body;
}

std::optional<std::string_view> NextFrame(std::string_view rest, uint32_t maxPayload,
                                          size_t& size) {
  if (rest.size() < kFrameHead) return std::nullopt;
  uint32_t len = GetLe32(rest.substr(0, 4));
  if (len == 0 || len > maxPayload || rest.size() - kFrameHead < len) return std::nullopt;
  std::string_view payload = rest.substr(kFrameHead, len);
  uint32_t crc = Crc32c(payload, Crc32c(rest.substr(0, 4)));
  if (crc != GetLe32(rest.substr(4, 4))) return std::nullopt;
  size = kFrameHead + len;
  return payload;
}

base::Status AppendFramesAt(int fd, uint64_t end, std::string_view frames, bool sync,
                            std::string_view what) {
  size_t done = 0;
  int err = 0;
  while (done < frames.size()) {
    ssize_t n =
        ::pwrite(fd, frames.data() + done, frames.size() - done, static_cast<off_t>(end + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && sync && ::fdatasync(fd) != 0) err = errno;
  if (err == 0) return Ok();
  // A frame half written ends the reading there; cutting it keeps later ones
  // readable. A cut that fails leaves a torn tail, which readers drop.
  int cut = ::ftruncate(fd, static_cast<off_t>(end));
  (void)cut;
  return FailErrno(what, err);
}

base::Result<base::Fd> ResumeFrames(const std::string& file, uint64_t end, bool sync) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return FailErrno("open " + file, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return FailErrno("stat " + file, errno);
  if (static_cast<uint64_t>(st.st_size) != end) {
    if (::ftruncate(fd.Get(), static_cast<off_t>(end)) != 0) {
      return FailErrno("truncate " + file, errno);
    }
    if (sync && ::fdatasync(fd.Get()) != 0) return FailErrno("sync " + file, errno);
  }
  return fd;
}

}  // namespace veltrane::base
