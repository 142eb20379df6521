#include "pcp/hash_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::pcp {

namespace {

// Reads land in the piece buffer in slices of this size and are hashed at once, while
// the slice is still in the CPU cache; a whole-piece read would evict it first.
constexpr size_t kSlice = 256 << 10;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

base::Error EarlyEnd() {
  return base::Error("unexpected end of input", base::ErrorKind::kEOF);
}

// The hashing loop shared by readers and file descriptors; read(buf, n) follows ReadFn.
template <typename Read>
base::Result<FileHash> hashStream(Read&& read, int64_t size) {
  if (size < 0) return base::Fail("pcp: negative size", base::ErrorKind::kInvalid);
  FileHash out;
  out.size = size;
  out.piece_size = PieceSize(size);
  int64_t count = PieceCount(size, out.piece_size);
  out.hashes.reserve(static_cast<size_t>(count));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail("pcp: sha-256 is not available");
  // One piece at most; a small file needs no more than its own size.
  int64_t buf_size = size < out.piece_size ? (size > 0 ? size : 1) : out.piece_size;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(buf_size)]);

  int64_t left = size;
  for (int64_t i = 0; i < count; i++) {
    size_t len = static_cast<size_t>(left < out.piece_size ? left : out.piece_size);
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
      return base::Fail("pcp: sha-256 is not available");
    }
    size_t got = 0;
    while (got < len) {
      size_t want = len - got < kSlice ? len - got : kSlice;
      auto n = read(buf.get() + got, want);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(EarlyEnd());
      EVP_DigestUpdate(ctx.get(), buf.get() + got, *n);
      got += *n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdlen);
    out.hashes.push_back(Encode(std::string_view(reinterpret_cast<const char*>(md), mdlen)));
    left -= static_cast<int64_t>(len);
  }
  auto root = Root(out.hashes);
  if (!root) return std::unexpected(root.error());
  out.root = std::move(*root);
  return out;
}

}  // namespace

base::Result<FileHash> HashReader(const ReadFn& read, int64_t size) {
  return hashStream(
      [&](char* b, size_t n) -> base::Result<size_t> {
        auto r = read(b, n);
        if (r && *r > n) return base::Fail("pcp: reader returned too many bytes");
        return r;
      },
      size);
}

base::Result<FileHash> HashFd(int fd, int64_t size, const base::Context* cancel) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return hashStream(
      [&](char* b, size_t n) -> base::Result<size_t> {
        if (cancel && cancel->Done()) return std::unexpected(cancel->Err());
        for (;;) {
          ssize_t r = ::read(fd, b, n);
          if (r >= 0) return static_cast<size_t>(r);
          if (errno != EINTR) return base::FailErrno("read", errno);
        }
      },
      size);
}

namespace {

base::Result<FileHash> hashPath(const std::string& path, int64_t size, bool stat_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  if (stat_size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return base::FailErrno("stat " + path, err);
    }
    size = st.st_size;
  }
  auto r = HashFd(fd, size);
  ::close(fd);
  if (!r) return std::unexpected(r.error().Wrap(path));
  return r;
}

}  // namespace

base::Result<FileHash> HashFile(const std::string& path) {
  return hashPath(path, 0, true);
}

base::Result<FileHash> HashFile(const std::string& path, int64_t size) {
  return hashPath(path, size, false);
}

}  // namespace veltrane::pcp
