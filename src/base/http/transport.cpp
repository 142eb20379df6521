#include "base/http/transport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/http/curl_ptr.h"
#include "base/text.h"

namespace veltrane::base::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, shared with curl's callbacks.
struct Exchange {
  const base::Context* Ctx = nullptr;
  const TransportRequest* Req = nullptr;
  const BodyHandler* OnBody = nullptr;
  CURL* Curl = nullptr;
  TransportResponse Resp;
  uint64_t Sent = 0;                   // position in the request body
  std::optional<base::Error> Failure;  // of the handler or of reading the file
  bool Enough = false;                 // the handler had all it wanted
  char ErrorText[CURL_ERROR_SIZE] = {0};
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
    x->Resp.Headers.emplace_back(base::Lower(base::TrimSpace(line.substr(0, colon))),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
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

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The header lines as curl takes them; nullopt when one holds a line break.
std::optional<SlistPtr> HeaderLines(const TransportRequest& req) {
  SlistPtr lines;
  for (const auto& [name, value] : req.Headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) return std::nullopt;
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    lines.reset(curl_slist_append(lines.release(), line.c_str()));
  }
  // "Expect:" without a value stops curl from adding its own.
  if (!req.WaitForContinue) lines.reset(curl_slist_append(lines.release(), "Expect:"));
  return lines;
}

// The time limit of one transfer: the request's own, or the time left until ctx's
// deadline if sooner (then own is false).
struct Limit {
  std::chrono::milliseconds Time;
  bool Own = false;
};

Limit LimitOf(const base::Context& ctx, const TransportRequest& req) {
  Limit l{req.Limit, req.Limit.count() > 0};
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (!l.Own || left < l.Time) l = {left, false};
  }
  return l;
}

// Whether url names this computer's loopback (127.0.0.1, localhost, [::1]).
bool LoopbackURL(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
      if (rest.starts_with(host) &&
          (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
        return true;
      }
    }
  }
  return false;
}

// Every option of a transfer.
void SetOptions(CURL* c, Exchange& x, curl_slist* headers, std::chrono::milliseconds limit) {
  const TransportRequest& req = *x.Req;
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  // This computer's own addresses never go through a proxy: the proxy's loopback is
  // not this one, and their addresses hold secrets (the settings token).
  if (LoopbackURL(req.Url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.HttpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, req.PathAsIs ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.ErrorText);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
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
}

}  // namespace

const std::string* TransportResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

Transport::Transport(std::string what, size_t keepIdle)
    : what_(std::move(what)), keepIdle_(keepIdle) {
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
    if (idle_.size() < keepIdle_) {
      idle_.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(c);
}

base::Result<TransportResponse> Transport::Do(const base::Ctx& ctx, const TransportRequest& req,
                                              const BodyHandler& onBody) {
  if (ctx->Done()) return base::Fail(ctx->Err());
  auto headers = HeaderLines(req);
  if (!headers) {
    return base::Fail(what_ + " failed: a header holds a line break", base::ErrorKind::kInvalid);
  }
  Limit limit = LimitOf(*ctx, req);
  auto* c = static_cast<CURL*>(take());
  if (c == nullptr) return base::Fail(what_ + " failed: no request handle");
  Exchange x;
  x.Ctx = ctx.get();
  x.Req = &req;
  x.OnBody = &onBody;
  x.Curl = c;
  SetOptions(c, x, headers->get(), limit.Time);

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
    if (!limit.Own) return base::Fail(base::DeadlineError());
    return base::Fail(base::Error(
        what_ + " failed: not done within " + std::to_string(req.Limit.count() / 1000) + " s",
        base::ErrorKind::kDeadline));
  }
  std::string reason = x.ErrorText[0] != 0 ? x.ErrorText : curl_easy_strerror(rc);
  return base::Fail(what_ + " failed: " + reason);
}

}  // namespace veltrane::base::http
