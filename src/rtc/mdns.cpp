#include "rtc/mdns.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace veltrane::rtc {

namespace {

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxNameBytes = 255;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassMask = 0x7fff;  // the top bit is the cache-flush (or unicast-response) bit

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (base::Lower(c) >= 'a' && base::Lower(c) <= 'f');
}

std::string LowerName(std::string_view name) {
  std::string out = base::Lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Reads the (possibly compressed) name at `pos` into `out` in lower case, labels
// joined by dots, and sets `next` to the byte after the name where it stands. A
// compression pointer must point before the start of the part of the name that
// holds it: the part starts strictly earlier at each jump, so no pointer chain can
// loop. A dot or a control byte inside a label becomes '\0', so that such a name
// never equals one we asked for.
bool ReadName(const uint8_t* d, size_t len, size_t pos, std::string& out, size_t& next) {
  out.clear();
  bool jumped = false;
  size_t partStart = pos;
  size_t p = pos;
  while (true) {
    if (p >= len) return false;
    uint8_t b = d[p];
    if ((b & 0xc0) == 0xc0) {
      if (p + 1 >= len) return false;
      size_t target = static_cast<size_t>(b & 0x3f) << 8 | d[p + 1];
      if (target >= partStart) return false;
      if (!jumped) next = p + 2;
      jumped = true;
      partStart = p = target;
      continue;
    }
    if (b & 0xc0) return false;  // label types 01 and 10 are not defined for us
    if (b == 0) {
      if (!jumped) next = p + 1;
      return true;
    }
    if (p + 1 + b > len) return false;
    if (!out.empty()) out.push_back('.');
    for (size_t i = 0; i < b; i++) {
      char c = static_cast<char>(d[p + 1 + i]);
      out.push_back(c == '.' || static_cast<uint8_t>(c) < 0x20 ? '\0' : base::Lower(c));
    }
    if (out.size() > kMaxNameBytes) return false;
    p += 1 + b;
  }
}

std::unexpected<base::Error> Malformed(std::string_view what) {
  return base::Fail("mdns: malformed answer: " + std::string(what), base::ErrorKind::kInvalid);
}

}  // namespace

bool IsBrowserMdnsName(std::string_view name) {
  static constexpr std::string_view kSuffix = ".local";
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  if (name.size() != 36 + kSuffix.size()) return false;
  if (LowerName(name.substr(36)) != kSuffix) return false;
  size_t i = 0;
  for (size_t g = 0; g < std::size(kGroups); g++) {
    if (g > 0 && name[i++] != '-') return false;
    for (size_t k = 0; k < kGroups[g]; k++) {
      if (!IsHex(name[i++])) return false;
    }
  }
  return true;
}

std::string BuildMdnsQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string out;
  Put16(out, id);
  Put16(out, 0);  // a standard query
  Put16(out, 1);  // one question
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameBytes - 2) return "";
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t n = dot - start;
    if (n == 0 || n > 63) return "";
    out.push_back(static_cast<char>(n));
    out.append(name.substr(start, n));
    start = dot + 1;
  }
  out.push_back('\0');
  Put16(out, type);
  Put16(out, kClassIN);  // the unicast-response bit stays clear: a one-shot query
  return out;
}

base::Result<std::vector<std::string>> ParseMdnsAnswer(const uint8_t* d, size_t len,
                                                       std::string_view name) {
  if (len < kHeaderBytes) return Malformed("shorter than a header");
  uint16_t flags = Get16(d + 2);
  if (!(flags & 0x8000)) return Malformed("not a response");
  if ((flags >> 11 & 0xf) != 0) return Malformed("not a standard query's response");
  const size_t questions = Get16(d + 4);
  const size_t answers = Get16(d + 6);
  const size_t authority = Get16(d + 8);
  const size_t additional = Get16(d + 10);
  const std::string want = LowerName(name);
  std::vector<std::string> found;
  std::string owner;
  size_t p = kHeaderBytes;
  for (size_t i = 0; i < questions; i++) {
    size_t next = 0;
    if (!ReadName(d, len, p, owner, next)) return Malformed("question name");
    if (next + 4 > len) return Malformed("question cut short");
    p = next + 4;
  }
  const size_t records = answers + authority + additional;
  for (size_t i = 0; i < records; i++) {
    size_t next = 0;
    if (!ReadName(d, len, p, owner, next)) return Malformed("record name");
    if (next + 10 > len) return Malformed("record cut short");
    const uint16_t type = Get16(d + next);
    const uint16_t rclass = Get16(d + next + 2);
    const uint32_t ttl = Get32(d + next + 4);
    const size_t rdlen = Get16(d + next + 8);
    const uint8_t* rdata = d + next + 10;
    if (next + 10 + rdlen > len) return Malformed("record data cut short");
    p = next + 10 + rdlen;
    const bool inAuthority = i >= answers && i < answers + authority;
    if (inAuthority || owner != want || (rclass & kClassMask) != kClassIN || ttl == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == kMdnsTypeA) {
      if (rdlen != 4) return Malformed("A record of the wrong size");
      inet_ntop(AF_INET, rdata, text, sizeof text);
      found.emplace_back(text);
    } else if (type == kMdnsTypeAAAA) {
      if (rdlen != 16) return Malformed("AAAA record of the wrong size");
      inet_ntop(AF_INET6, rdata, text, sizeof text);
      found.emplace_back(text);
    }
  }
  return found;
}

}  // namespace veltrane::rtc
