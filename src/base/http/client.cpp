#include "base/http/client.h"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace veltrane::base::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  ClientResponse Out;
  size_t MaxBody = 0;
  bool TooLarge = false;
  const base::Context* Ctx = nullptr;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->Out.Body.size() + len > t->MaxBody) {
    t->TooLarge = true;
    return 0;  // aborts the transfer
  }
  t->Out.Body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->Ctx->Done() ? 1 : 0;  // non-zero aborts
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

base::Result<ClientResponse> Fetch(const base::Ctx& ctx, const ClientRequest& req) {
  GlobalInit();
  if (ctx->Done()) return base::Fail(ctx->Err());
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return base::Fail("http: cannot start a request");
  CURL* c = curl.get();
  Transfer t;
  t.MaxBody = req.MaxBody;
  t.Ctx = ctx.get();

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [k, v] : req.Headers) {
    std::string line = k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // An empty Expect header stops curl from waiting for "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  auto timeout = req.Timeout;
  if (auto d = ctx->Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }

  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.HasBody || req.Method == "POST" || req.Method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (t.TooLarge) return base::Fail("http: the answer of " + req.Url + " is too large");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::Error("http: " + req.Method + " " + req.Url + ": time limit reached",
                                    base::ErrorKind::kDeadline));
    }
    return base::Fail("http: " + req.Method + " " + req.Url + ": " + curl_easy_strerror(rc));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.Out.Status);
  return std::move(t.Out);
}

}  // namespace veltrane::base::http
