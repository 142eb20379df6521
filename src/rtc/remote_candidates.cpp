#include "rtc/remote_candidates.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/mdns.h"

namespace veltrane::rtc {

namespace {

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

bool ReachableV4(const uint8_t* a) {
  if (a[0] == 0) return false;                   // 0.0.0.0/8: unspecified, "this network"
  if (a[0] == 169 && a[1] == 254) return false;  // link-local
  if (a[0] >= 224 && a[0] <= 239) return false;  // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  return true;
}

bool ReachableV6(const uint8_t* a) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a)) return ReachableV4(a + 12);
  bool zero = true;
  for (int i = 0; i < 16; i++) zero = zero && a[i] == 0;
  if (zero) return false;                                   // ::
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10 link-local
  if (a[0] == 0xff) return false;                           // multicast
  return true;
}

// A literal address that checks can be sent to; names (such as mDNS ".local"
// ones) and scoped addresses are not.
bool ReachableAddress(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return ReachableV4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return ReachableV6(buf);
  return false;
}

}  // namespace

bool TakeRemoteCandidate(std::string_view line, size_t taken) {
  if (taken >= kMaxRemoteCandidates) return false;
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  auto w = Words(line);
  if (w.size() < 8 || w[6] != "typ") return false;
  if (!EqualsNoCase(w[2], "udp")) return false;
  return ReachableAddress(w[4]);
}

std::string MdnsCandidateName(std::string_view line, size_t taken) {
  if (taken >= kMaxRemoteCandidates) return "";
  auto w = Words(line);
  if (w.size() < 8 || w[6] != "typ" || !EqualsNoCase(w[2], "udp")) return "";
  if (!IsBrowserMdnsName(w[4])) return "";
  return std::string(w[4]);
}

std::string WithAddress(std::string_view line, std::string_view address) {
  auto w = Words(line);
  if (w.size() < 5) return "";
  w[4] = address;
  std::string out;
  for (auto word : w) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace veltrane::rtc
