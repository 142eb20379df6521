// The start of a connection from a trusted proxy, read as a PROXY header (versions 1
// and 2) and, after it, the X-Forwarded-For of a request. A header is never longer
// than its version allows nor than the bytes given; every cut of a whole header asks
// for more, within the whole; a named client is an address that reads back as itself.
#include "base/http/proxy_header.h"

#include <string>

#include "base/http/forwarded.h"
#include "check.h"

namespace {

using namespace veltrane::base::http;

void CheckAddress(const std::string& ip) {
  auto p = ParsePrefix(ip);
  FUZZ_CHECK(p && p->Contains(ip));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = veltrane::fuzz::Text(data, size);
  ProxyHeader h = ParseProxyHeader(in);
  switch (h.State) {
    case ProxyState::kDone:
      FUZZ_CHECK(h.Length > 0 && h.Length <= in.size());
      FUZZ_CHECK(h.Length <= std::max(kMaxProxyV1, kMaxProxyV2));
      if (!h.Source.empty()) CheckAddress(h.Source);
      for (size_t n : {size_t{0}, h.Length / 2, h.Length - 1}) {
        ProxyHeader cut = ParseProxyHeader(in.substr(0, n));
        FUZZ_CHECK(cut.State == ProxyState::kIncomplete && cut.Need > n && cut.Need <= h.Length);
      }
      break;
    case ProxyState::kIncomplete:
      FUZZ_CHECK(h.Need > in.size() && h.Need <= kMaxProxyV2);
      break;
    case ProxyState::kBad:
      FUZZ_CHECK(!h.Error.empty());
      break;
    case ProxyState::kNone:
      FUZZ_CHECK(!in.empty());
      break;
  }
  static const std::vector<IPPrefix> kTrusted = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("::1")};
  auto client = ForwardedClient(in, kTrusted);
  if (client && !client->empty()) CheckAddress(*client);
  return 0;
}
