// Presigned links: fetching one (no signing, a time limit per request) and
// checking a link that a peer sent.
#include "base/http/transport.h"
#include "bucket/client.h"
#include "bucket/endpoint.h"
#include "bucket/range.h"

namespace veltrane::bucket {
namespace {

// The time limit of one request through a link.
constexpr auto kLinkLimit = std::chrono::seconds(120);
// A link must be shorter than this.
constexpr size_t kLinkMax = 4096;

// The pool of link requests, shared by every caller; never destroyed, so that no
// late caller meets a destroyed pool at exit.
base::http::Transport& LinkTransport() {
  static auto* transport = new base::http::Transport("storage link request");
  return *transport;
}

}  // namespace

bool ValidLink(std::string_view text) {
  if (text.size() >= kLinkMax) return false;
  auto a = ParseAddress(text);
  return a && (a->Scheme == "https" || IsLocalHost(a->Host));
}

base::Status GetLink(const base::Ctx& ctx, const std::string& link, int64_t offset, int64_t length,
                     const Sink& sink) {
  if (!ValidLink(link)) return base::Fail("storage link is not valid", base::ErrorKind::kInvalid);
  offset = std::max<int64_t>(offset, 0);
  base::http::TransportRequest req{
      .Method = "GET",
      .Url = link,
      .Headers = {},
      .Body = std::nullopt,
      .Limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLinkLimit),
      .HttpsOnly = false,
      .PathAsIs = true,  // the signed path goes out unchanged
      .WaitForContinue = true};
  if (offset > 0 || length >= 0) {
    std::string range = "bytes=" + std::to_string(offset) + "-";
    if (length >= 0) range += std::to_string(offset + length - 1);
    req.Headers.emplace_back("Range", range);
  }
  RangeWindow window(offset, length, sink);
  auto resp = LinkTransport().Do(ctx, req, [&](long status, std::span<const char> piece) {
    if (status != 200 && status != 206)
      return base::Result<base::http::Next>(base::http::Next::kEnough);
    return window(status, piece);
  });
  if (!resp) return base::Fail(resp.error());
  if (resp->Status != 200 && resp->Status != 206) {
    return base::Fail("storage link answered " + std::to_string(resp->Status),
                      resp->Status == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kOther);
  }
  return base::Ok();
}

}  // namespace veltrane::bucket
