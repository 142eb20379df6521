#include "bucket/transport.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace veltrane::bucket {
namespace {

// Idle handles kept for reuse: enough for a few parallel parts and engines.
constexpr size_t kMaxIdle = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// The state of one exchange, shared with curl's callbacks.
struct Exchange {
  const base::Context* Ctx = nullptr;
  const Request* Req = nullptr;
  const BodyHandler* OnBody = nullptr;
  CURL* Curl = nullptr;
  Response Resp;
  uint64_t Sent = 0;                   // position in the request body
  std::optional<base::Error> Failure;  // of the handler or of reading the file
  bool Enough = false;                 // the handler had all it wanted
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const Upload& up = *x->Req->Body;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, up.Size() - x->Sent));
  if (want == 0) return 0;
  if (up.Fd < 0) {
    std::memcpy(buf, up.Data.data() + x->Sent, want);
    x->Sent += want;
    return want;
  }
  ssize_t got;
  do {
    got = ::pread(up.Fd, buf, want, static_cast<off_t>(up.Offset + x->Sent));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    x->Failure = base::Error::FromErrno("read the file to upload", errno);
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    x->Failure = base::Error("the file to upload got shorter while it was sent");
    return CURL_READFUNC_ABORT;
  }
  x->Sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// curl rewinds the body when it sends the request again on a new connection.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > x->Req->Body->Size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  x->Sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    x->Resp.Headers.clear();  // a new response (after "100 Continue")
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    x->Resp.Headers.emplace_back(Lower(TrimBlank(line.substr(0, colon))),
                                 std::string(TrimBlank(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  long status = 0;
  curl_easy_getinfo(x->Curl, CURLINFO_RESPONSE_CODE, &status);
  auto next = (*x->OnBody)(status, std::span<const char>(data, len));
  if (!next) {
    x->Failure = std::move(next.error());
    return CURL_WRITEFUNC_ERROR;
  }
  if (*next == Next::kEnough) {
    x->Enough = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->Ctx->Done() ? 1 : 0;  // non-zero aborts
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

Transport::Transport(std::string what) : what_(std::move(what)) {
  GlobalInit();
}

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Transport::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::give(void* handle) {
  auto* c = static_cast<CURL*>(handle);
  curl_easy_reset(c);  // drops our options and pointers, keeps the live connection
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

base::Result<Response> Transport::Do(const base::Ctx& ctx, const Request& req,
                                     const BodyHandler& onBody) {
  if (ctx->Done()) return base::Fail(ctx->Err());
  Slist headers;
  for (const auto& [name, value] : req.Headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
      return base::Fail(what_ + " failed: a header holds a line break", base::ErrorKind::kInvalid);
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  // The request's own limit, or the time left until ctx's deadline if sooner.
  auto limit = req.Limit;
  bool ownLimit = limit.count() > 0;
  if (auto deadline = ctx->Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (!ownLimit || left < limit) {
      limit = left;
      ownLimit = false;
    }
  }

  auto* c = static_cast<CURL*>(take());
  if (c == nullptr) return base::Fail(what_ + " failed: no request handle");
  Exchange x;
  x.Ctx = ctx.get();
  x.Req = &req;
  x.OnBody = &onBody;
  x.Curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the signed path goes out unchanged
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.Body) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body->Size()));
    if (req.Method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.Resp.Status);
  curl_off_t length = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  x.Resp.ContentLength = length;
  give(c);

  if (x.Failure) return base::Fail(*x.Failure);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.Enough)) return std::move(x.Resp);
  if (ctx->Done()) return base::Fail(ctx->Err());
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (!ownLimit) return base::Fail(base::DeadlineError());
    return base::Fail(base::Error(
        what_ + " failed: not done within " + std::to_string(req.Limit.count() / 1000) + " s",
        base::ErrorKind::kDeadline));
  }
  std::string reason = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
  return base::Fail(what_ + " failed: " + reason);
}

}  // namespace veltrane::bucket
