// Multicast DNS answers, which any host on the link may send: the parser must stay
// inside the packet and hand out only addresses for the name asked. The name asked
// is a browser's "<uuid>.local"; a query built for it, turned into a response
// without records, must read back as an empty answer.
#include "rtc/mdns.h"

#include <arpa/inet.h>

#include <string>

#include "check.h"

namespace {

using namespace veltrane;

const std::string kName = "95a273fa-5f64-4f90-9302-bd6a45447589.local";

bool IsAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto found = rtc::ParseMdnsAnswer(data, size, kName);
  if (found) {
    for (const auto& a : *found) FUZZ_CHECK(IsAddress(a));
  }

  // The input as a name to ask for.
  std::string_view name = fuzz::Text(data, size);
  const bool browser = rtc::IsBrowserMdnsName(name);
  if (browser) FUZZ_CHECK(name.size() == kName.size());
  std::string query = rtc::BuildMdnsQuery(0x1234, name, rtc::kMdnsTypeA);
  if (browser) FUZZ_CHECK(!query.empty());
  if (query.empty()) return 0;
  FUZZ_CHECK(query.size() >= 12 + 1 + 4 && query.size() <= 12 + 255 + 4);
  std::string response = query;
  response[2] = static_cast<char>(0x84);  // a response, authoritative
  auto empty = rtc::ParseMdnsAnswer(reinterpret_cast<const uint8_t*>(response.data()),
                                    response.size(), name);
  FUZZ_CHECK(empty && empty->empty());
  return 0;
}
