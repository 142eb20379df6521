#include "pcp/hash_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/openssl_ptr.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::pcp {

namespace {

// Reads land in the piece buffer in slices of this size and are hashed at once, while
// the slice is still in the CPU cache; a whole-piece read would evict it first.
constexpr size_t kSlice = 256 << 10;
// A file this large is hashed in two halves at once, each on its own core: the
// time from a large file appearing to others fetching it is mostly this hashing.
constexpr int64_t kTwoHalvesFrom = 64 << 20;

base::Error EarlyEnd() {
  return base::Error("unexpected end of input", base::ErrorKind::kEOF);
}

// The hash of one piece of len bytes, which read(buf, n, done) delivers in slices
// of at most kSlice into buf (done: the bytes of the piece read so far); each slice
// is hashed at once. read follows ReadFn otherwise.
template <typename Read>
base::Result<std::string> HashPiece(EVP_MD_CTX* ctx, char* buf, int64_t len, Read&& read) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    return base::Fail("pcp: sha-256 is not available");
  }
  for (int64_t got = 0; got < len;) {
    auto n = read(buf, static_cast<size_t>(std::min<int64_t>(len - got, kSlice)), got);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(EarlyEnd());
    EVP_DigestUpdate(ctx, buf, *n);
    got += static_cast<int64_t>(*n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_DigestFinal_ex(ctx, md, &mdlen);
  return Encode(std::string_view(reinterpret_cast<const char*>(md), mdlen));
}

// The hashing loop shared by readers and file descriptors; read(buf, n) follows ReadFn.
template <typename Read>
base::Result<FileHash> HashStream(Read&& read, int64_t size) {
  if (size < 0) return base::Fail("pcp: negative size", base::ErrorKind::kInvalid);
  FileHash out;
  out.Size = size;
  out.PieceSize = PieceSize(size);
  int64_t count = PieceCount(size, out.PieceSize);
  out.Hashes.reserve(static_cast<size_t>(count));

  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail("pcp: sha-256 is not available");
  // One slice at most; a small file needs no more than its own size.
  const int64_t bufSize = std::min<int64_t>(kSlice, size > 0 ? size : 1);
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(bufSize)]);

  int64_t left = size;
  for (int64_t i = 0; i < count; i++) {
    const int64_t len = std::min(left, out.PieceSize);
    auto h = HashPiece(ctx.get(), buf.get(), len,
                       [&](char* b, size_t n, int64_t) { return read(b, n); });
    if (!h) return base::Fail(h.error());
    out.Hashes.push_back(std::move(*h));
    left -= len;
  }
  auto root = Root(out.Hashes);
  if (!root) return base::Fail(root.error());
  out.Root = std::move(*root);
  return out;
}

}  // namespace

base::Result<FileHash> HashReader(const ReadFn& read, int64_t size) {
  return HashStream(
      [&](char* b, size_t n) -> base::Result<size_t> {
        auto r = read(b, n);
        if (r && *r > n) return base::Fail("pcp: reader returned too many bytes");
        return r;
      },
      size);
}

namespace {

// Hashes pieces [first, last) of the content that starts at base in fd, by
// positioned reads (each half of a file reads on its own).
base::Result<std::vector<std::string>> HashPieces(int fd, int64_t base, int64_t size,
                                                  int64_t pieceSize, int64_t first, int64_t last,
                                                  const base::Context* cancel) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(last - first));
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail("pcp: sha-256 is not available");
  std::unique_ptr<char[]> buf(new char[kSlice]);
  for (int64_t i = first; i < last; i++) {
    const int64_t at = i * pieceSize;
    auto h = HashPiece(ctx.get(), buf.get(), std::min(pieceSize, size - at),
                       [&](char* b, size_t n, int64_t done) -> base::Result<size_t> {
                         if (cancel && cancel->Done()) return base::Fail(cancel->Err());
                         for (;;) {
                           ssize_t r = ::pread(fd, b, n, base + at + done);
                           if (r >= 0) return static_cast<size_t>(r);
                           if (errno != EINTR) return base::FailErrno("read", errno);
                         }
                       });
    if (!h) return base::Fail(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

// The two-halves form of HashFd; nullopt when it cannot run (no second core, a
// file without positions, no thread to be had).
std::optional<base::Result<FileHash>> HashHalves(int fd, int64_t size,
                                                 const base::Context* cancel) {
  if (size < kTwoHalvesFrom || std::thread::hardware_concurrency() < 2) return std::nullopt;
  const off_t base = ::lseek(fd, 0, SEEK_CUR);
  if (base < 0) return std::nullopt;
  FileHash out;
  out.Size = size;
  out.PieceSize = PieceSize(size);
  const int64_t count = PieceCount(size, out.PieceSize);
  const int64_t mid = count / 2;
  std::optional<base::Result<std::vector<std::string>>> second;
  std::thread t;
  try {
    t = std::thread(
        [&] { second = HashPieces(fd, base, size, out.PieceSize, mid, count, cancel); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  auto first = HashPieces(fd, base, size, out.PieceSize, 0, mid, cancel);
  t.join();
  if (!first) return base::Fail(first.error());
  if (!*second) return base::Fail(second->error());
  out.Hashes = std::move(*first);
  out.Hashes.insert(out.Hashes.end(), std::make_move_iterator((*second)->begin()),
                    std::make_move_iterator((*second)->end()));
  auto root = Root(out.Hashes);
  if (!root) return base::Fail(root.error());
  out.Root = std::move(*root);
  ::lseek(fd, base + size, SEEK_SET);  // as if read through
  return out;
}

}  // namespace

base::Result<FileHash> HashFd(int fd, int64_t size, const base::Context* cancel) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (auto halves = HashHalves(fd, size, cancel)) return std::move(*halves);
  return HashStream(
      [&](char* b, size_t n) -> base::Result<size_t> {
        if (cancel && cancel->Done()) return base::Fail(cancel->Err());
        for (;;) {
          ssize_t r = ::read(fd, b, n);
          if (r >= 0) return static_cast<size_t>(r);
          if (errno != EINTR) return base::FailErrno("read", errno);
        }
      },
      size);
}

namespace {

base::Result<FileHash> HashPath(const std::string& path, int64_t size, bool statSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  if (statSize) {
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
  if (!r) return base::Fail(r.error().Wrap(path));
  return r;
}

}  // namespace

base::Result<FileHash> HashFile(const std::string& path) {
  return HashPath(path, 0, true);
}

base::Result<FileHash> HashFile(const std::string& path, int64_t size) {
  return HashPath(path, size, false);
}

}  // namespace veltrane::pcp
