#include "rtc/mdns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::rtc {
namespace {

const std::string kName = "95a273fa-5f64-4f90-9302-bd6a45447589.local";
const std::string kOther = "1c88e5f3-95a9-4258-9c82-053bd12ba52d.local";

// Builds answers byte by byte, the way responders lay them out.
struct Packet {
  std::string Bytes;
  Packet& U16(uint16_t v) {
    Bytes.push_back(static_cast<char>(v >> 8));
    Bytes.push_back(static_cast<char>(v & 0xff));
    return *this;
  }
  Packet& U32(uint32_t v) {
    return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v));
  }
  Packet& Raw(std::string s) {
    Bytes += s;
    return *this;
  }
  Packet& Name(const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      Bytes.push_back(static_cast<char>(dot - start));
      Bytes += name.substr(start, dot - start);
      start = dot + 1;
    }
    Bytes.push_back('\0');
    return *this;
  }
  Packet& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xc000 | offset)); }
  Packet& Header(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, uint16_t flags = 0x8400) {
    return U16(0).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
  }
  // type, class (with the cache-flush bit), TTL and data of a record whose name was just written
  Packet& Record(uint16_t type, uint32_t ttl, std::string data, uint16_t rclass = 0x8001) {
    return U16(type).U16(rclass).U32(ttl).U16(static_cast<uint16_t>(data.size())).Raw(data);
  }
};

const std::string kV4 = std::string("\xc6\x12\x00\x02", 4);  // 198.18.0.2
const std::string kV6 =
    std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";  // 2001:db8::7

TEST(Mdns, BrowserNames) {
  EXPECT_TRUE(IsBrowserMdnsName(kName));
  EXPECT_TRUE(IsBrowserMdnsName("95A273FA-5F64-4F90-9302-BD6A45447589.LOCAL"));
  for (std::string bad :
       {"abc.local", "host.local", "95a273fa-5f64-4f90-9302-bd6a45447589.local.",
        "95a273fa-5f64-4f90-9302-bd6a45447589.lan", "95a273fa5f64-4f90-9302-bd6a45447589x.local",
        "95a273fa-5f64-4f90-9302-bd6a4544758g.local", "x95a273fa-5f64-4f90-9302-bd6a45447589.local",
        "95a273fa-5f64-4f90-9302-bd6a45447589.local.evil.example", "", ".local", "192.0.2.1"}) {
    EXPECT_FALSE(IsBrowserMdnsName(bad)) << bad;
  }
}

TEST(Mdns, QueryLayout) {
  std::string q = BuildMdnsQuery(0xbeef, kName, kMdnsTypeAAAA);
  std::string want =
      Packet{}.U16(0xbeef).U16(0).U16(1).U16(0).U16(0).U16(0).Name(kName).U16(28).U16(1).Bytes;
  EXPECT_EQ(q, want);
  EXPECT_EQ(BuildMdnsQuery(1, kName + ".", kMdnsTypeA), BuildMdnsQuery(1, kName, kMdnsTypeA));
  EXPECT_EQ(BuildMdnsQuery(1, "a..local", kMdnsTypeA), "");
  EXPECT_EQ(BuildMdnsQuery(1, std::string(64, 'a') + ".local", kMdnsTypeA), "");
  EXPECT_EQ(BuildMdnsQuery(1, "", kMdnsTypeA), "");
  // Our own query read back as an answer: not a response.
  EXPECT_FALSE(ParseMdnsAnswer(reinterpret_cast<const uint8_t*>(q.data()), q.size(), kName));
}

TEST(Mdns, Answers) {
  // What a browser's responder sent for an A question: the answer, with an NSEC
  // record in the additional section (the name pointing back at the answer's).
  std::string chromium = Packet{}
                             .Header(0, 1, 0, 1)
                             .Name(kName)
                             .Record(kMdnsTypeA, 120, kV4)
                             .Pointer(12)
                             .Record(47, 120, std::string("\xc0\x46\x00\x01\x40", 5))
                             .Bytes;
  // Its answer to an AAAA question: an NSEC answer, the A record as additional.
  std::string aInAdditional = Packet{}
                                  .Header(0, 1, 0, 1)
                                  .Name(kName)
                                  .Record(47, 120, std::string(5, '\x01'))
                                  .Pointer(12)
                                  .Record(kMdnsTypeA, 120, kV4)
                                  .Bytes;
  // A one-shot responder: the question repeated, then answers for both families.
  std::string withQuestion = Packet{}
                                 .Header(1, 2, 0, 0)
                                 .Name(kName)
                                 .U16(1)
                                 .U16(1)
                                 .Pointer(12)
                                 .Record(kMdnsTypeAAAA, 10, kV6)
                                 .Pointer(12)
                                 .Record(kMdnsTypeA, 10, kV4, 1)
                                 .Bytes;
  std::string upper = Packet{}
                          .Header(0, 1, 0, 0)
                          .Name("95A273FA-5F64-4F90-9302-BD6A45447589.Local")
                          .Record(kMdnsTypeA, 120, kV4)
                          .Bytes;
  std::string wrongName =
      Packet{}.Header(0, 1, 0, 0).Name(kOther).Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string goodbye = Packet{}.Header(0, 1, 0, 0).Name(kName).Record(kMdnsTypeA, 0, kV4).Bytes;
  std::string otherClass =
      Packet{}.Header(0, 1, 0, 0).Name(kName).Record(kMdnsTypeA, 120, kV4, 3).Bytes;
  std::string inAuthority =
      Packet{}.Header(0, 0, 1, 0).Name(kName).Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string noAnswer = Packet{}.Header(0, 0, 0, 0).Bytes;
  // A label with a dot inside is not the two labels it reads like.
  std::string dottedLabel =
      Packet{}
          .Header(0, 1, 0, 0)
          .Raw(std::string(1, static_cast<char>(kName.size())) + kName + std::string(1, '\0'))
          .Record(kMdnsTypeA, 120, kV4)
          .Bytes;

  std::string longA =
      Packet{}.Header(0, 1, 0, 0).Name(kName).Record(kMdnsTypeA, 120, kV4 + "x").Bytes;
  std::string truncatedData = chromium.substr(0, 12 + kName.size() + 2 + 10 + 2);
  std::string truncatedName = chromium.substr(0, 20);
  std::string truncatedFixed = chromium.substr(0, 12 + kName.size() + 2 + 6);
  std::string tooFew = chromium.substr(0, 12 + kName.size() + 2 + 10 + 4);  // one record of two
  std::string selfLoop = Packet{}.Header(0, 1, 0, 0).Pointer(12).Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string forward =
      Packet{}.Header(0, 1, 0, 0).Pointer(14).Name(kName).Record(kMdnsTypeA, 120, kV4).Bytes;
  // Two pointers that point at each other, each behind the other's start.
  std::string pairLoop = Packet{}
                             .Header(0, 2, 0, 0)
                             .Raw("\x01x")
                             .Pointer(16)
                             .Record(1, 1, kV4)
                             .Raw("\x01y")
                             .Pointer(12)
                             .Record(1, 1, kV4)
                             .Bytes;
  std::string labelType =
      Packet{}.Header(0, 1, 0, 0).Raw("\x41").Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string questionCut = Packet{}.Header(1, 0, 0, 0).Name(kName).U16(1).Bytes;
  std::string query = Packet{}.Header(0, 1, 0, 0, 0).Name(kName).Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string update =
      Packet{}.Header(0, 1, 0, 0, 0x8000 | 5 << 11).Name(kName).Record(kMdnsTypeA, 120, kV4).Bytes;
  std::string nameTooLong = Packet{}.Header(0, 1, 0, 0).Bytes;
  for (int i = 0; i < 5; i++) nameTooLong += std::string(1, '\x3f') + std::string(63, 'a');
  nameTooLong += std::string(1, '\0') + Packet{}.Record(kMdnsTypeA, 120, kV4).Bytes;

  struct Case {
    std::string What;
    std::string Packet;
    bool Ok;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"browser answer", chromium, true, {"198.18.0.2"}},
      {"A record among the additional ones", aInAdditional, true, {"198.18.0.2"}},
      {"question echoed, AAAA then A", withQuestion, true, {"2001:db8::7", "198.18.0.2"}},
      {"name in other case", upper, true, {"198.18.0.2"}},
      {"another name", wrongName, true, {}},
      {"goodbye", goodbye, true, {}},
      {"not class IN", otherClass, true, {}},
      {"authority section", inAuthority, true, {}},
      {"no answer", noAnswer, true, {}},
      {"dot inside a label", dottedLabel, true, {}},
      {"A record of 5 bytes", longA, false, {}},
      {"record data cut", truncatedData, false, {}},
      {"name cut", truncatedName, false, {}},
      {"record fields cut", truncatedFixed, false, {}},
      {"fewer records than counted", tooFew, false, {}},
      {"pointer to itself", selfLoop, false, {}},
      {"pointer forward", forward, false, {}},
      {"pointers in a loop", pairLoop, false, {}},
      {"reserved label type", labelType, false, {}},
      {"question cut", questionCut, false, {}},
      {"a query", query, false, {}},
      {"another opcode", update, false, {}},
      {"name over 255 bytes", nameTooLong, false, {}},
      {"shorter than a header", "\x00\x00\x84", false, {}},
  };
  for (const auto& c : cases) {
    auto got =
        ParseMdnsAnswer(reinterpret_cast<const uint8_t*>(c.Packet.data()), c.Packet.size(), kName);
    ASSERT_EQ(got.has_value(), c.Ok) << c.What;
    if (got) {
      EXPECT_EQ(*got, c.Want) << c.What;
    } else {
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalid)) << c.What;
    }
  }
  // Every prefix of a good answer is refused or yields no more than the whole.
  for (size_t n = 0; n < chromium.size(); n++) {
    auto got = ParseMdnsAnswer(reinterpret_cast<const uint8_t*>(chromium.data()), n, kName);
    EXPECT_TRUE(!got || got->empty()) << "prefix " << n;
  }
}

}  // namespace
}  // namespace veltrane::rtc
