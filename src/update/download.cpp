#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/transport.h"
#include "base/openssl_ptr.h"
#include "base/text.h"

namespace veltrane::update {
namespace {

// Where the body goes: the file and the digest, at most Limit bytes.
struct Sink {
  int Fd = -1;
  EVP_MD_CTX* Digest = nullptr;
  int64_t Limit = 0;   // bytes taken at most (the expected size + 1)
  int64_t Copied = 0;  // bytes written to the file
  std::string Target;

  // Takes one piece of a 200 answer; any other status ends the transfer.
  base::Result<base::http::Next> Take(long status, std::span<const char> piece) {
    if (status != 200) return base::Fail("the download answered " + std::to_string(status));
    size_t take = piece.size();
    bool capped = static_cast<int64_t>(take) > Limit - Copied;
    if (capped) take = static_cast<size_t>(Limit - Copied);
    EVP_DigestUpdate(Digest, piece.data(), take);
    for (size_t done = 0; done < take;) {
      ssize_t w = ::write(Fd, piece.data() + done, take - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::FailErrno("write " + Target, errno);
      done += static_cast<size_t>(w);
    }
    Copied += static_cast<int64_t>(take);
    return capped ? base::http::Next::kEnough : base::http::Next::kMore;
  }
};

std::string Hex(const unsigned char* data, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Runs the transfer into s; the transfer's error, or none.
base::Status Transfer(const base::Ctx& ctx, const DownloadRequest& req, Sink& s) {
  base::http::TransportRequest r{.Method = "GET",
                                 .Url = req.URL,
                                 .Headers = {},
                                 .Body = std::nullopt,
                                 .Limit = req.Timeout,
                                 .HttpsOnly = !req.AllowHTTP,
                                 .PathAsIs = false,
                                 .WaitForContinue = true};
  base::http::Transport transport("the download", 0);
  auto resp = transport.Do(
      ctx, r, [&](long status, std::span<const char> piece) { return s.Take(status, piece); });
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200)
    return base::Fail("the download answered " + std::to_string(resp->Status));
  return base::Ok();
}

}  // namespace

base::Status Download(const base::Ctx& ctx, const DownloadRequest& req) {
  if (ctx->Done()) return base::Fail(ctx->Err());
  base::MdCtxPtr digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot start a digest");
  }
  int fd = ::open(req.Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::FailErrno("create " + req.Target, errno);
  Sink s{
      .Fd = fd, .Digest = digest.get(), .Limit = req.Size + 1, .Copied = 0, .Target = req.Target};
  auto got = Transfer(ctx, req, s);
  // The file is flushed before it can take the executable's name.
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (!got) return base::Fail(got.error());
  if (syncErr) return base::FailErrno("sync " + req.Target, syncErr);
  if (closeErr) return base::FailErrno("close " + req.Target, closeErr);
  if (s.Copied != req.Size) {
    return base::Fail("the download is " + std::to_string(s.Copied) + " bytes, not " +
                      std::to_string(req.Size));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &len);
  if (Hex(md, len) != base::Lower(req.Sha256)) {
    return base::Fail("the download does not match its checksum");
  }
  if (::chmod(req.Target.c_str(), 0755) != 0) return base::FailErrno("chmod " + req.Target, errno);
  return base::Ok();
}

}  // namespace veltrane::update
