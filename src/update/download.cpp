#include "update/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace veltrane::update {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The state of one transfer, shared with curl's callbacks.
struct Sink {
  CURL* Curl = nullptr;
  int Fd = -1;
  EVP_MD_CTX* Digest = nullptr;
  int64_t Limit = 0;     // bytes taken at most (the expected size + 1)
  int64_t Copied = 0;    // bytes written to the file
  long Status = 0;       // the answer's status, once the body starts
  bool Refused = false;  // a status other than 200: nothing is written
  bool Capped = false;   // more bytes came than the limit
  int WriteErrno = 0;
  const base::Context* Ctx = nullptr;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->Status == 0) curl_easy_getinfo(s->Curl, CURLINFO_RESPONSE_CODE, &s->Status);
  if (s->Status != 200) {
    s->Refused = true;
    return 0;  // aborts the transfer
  }
  size_t take = len;
  if (static_cast<int64_t>(take) > s->Limit - s->Copied) {
    take = static_cast<size_t>(s->Limit - s->Copied);
    s->Capped = true;
  }
  EVP_DigestUpdate(s->Digest, data, take);
  for (size_t done = 0; done < take;) {
    ssize_t w = ::write(s->Fd, data + done, take - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      s->WriteErrno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  s->Copied += static_cast<int64_t>(take);
  return s->Capped ? 0 : len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->Ctx->Done() ? 1 : 0;  // non-zero aborts
}

std::string Hex(const unsigned char* data, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// Runs the transfer into s; the transfer's error, or none.
base::Status Transfer(const base::Ctx& ctx, const DownloadRequest& req, Sink& s) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Fail("the download cannot start");
  CURL* c = curl.get();
  s.Curl = c;
  auto timeout = req.Timeout;
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
    timeout = std::max(std::min(timeout, left), std::chrono::milliseconds(1));
  }
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.AllowHTTP ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  if (s.Status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.Status);
  if (s.Status != 0 && s.Status != 200) {
    return base::Fail("the download answered " + std::to_string(s.Status));
  }
  if (rc == CURLE_OK || s.Capped) return base::Ok();
  if (ctx->Done()) return base::Fail(ctx->Err());
  if (s.WriteErrno) return base::FailErrno("write " + req.Target, s.WriteErrno);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Fail(base::Error("the download took too long", base::ErrorKind::kDeadline));
  }
  return base::Fail(std::string("the download failed: ") + curl_easy_strerror(rc));
}

}  // namespace

base::Status Download(const base::Ctx& ctx, const DownloadRequest& req) {
  if (ctx->Done()) return base::Fail(ctx->Err());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: cannot start a digest");
  }
  int fd = ::open(req.Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::FailErrno("create " + req.Target, errno);
  Sink s;
  s.Fd = fd;
  s.Digest = digest.get();
  s.Limit = req.Size + 1;
  s.Ctx = ctx.get();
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
  if (!SameHex(Hex(md, len), req.Sha256)) {
    return base::Fail("the download does not match its checksum");
  }
  if (::chmod(req.Target.c_str(), 0755) != 0) return base::FailErrno("chmod " + req.Target, errno);
  return base::Ok();
}

}  // namespace veltrane::update
