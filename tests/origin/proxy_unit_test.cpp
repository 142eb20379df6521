// What the origin believes of a trusted reverse proxy: PROXY headers (versions 1 and
// 2), address ranges and the client an X-Forwarded-For names.
#include <gtest/gtest.h>

#include <string>

#include "base/http/forwarded.h"
#include "base/http/proxy_header.h"

namespace veltrane::base::http {
namespace {

// A version 2 header: command byte, family byte, then the address block.
std::string V2(unsigned char command, unsigned char family, const std::string& block) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(command);
  h += static_cast<char>(family);
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xff);
  return h + block;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

const std::string kV4Block = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xc3, 0x50, 0x01, 0xbb});
const std::string kV6Block =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    9,    0,    0,
           0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 0x01, 0xbb});

TEST(ProxyHeaderTest, Table) {
  const std::string v1 = "PROXY TCP4 192.0.2.7 10.0.0.1 50000 443\r\n";
  const std::string tail = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* Name;
    std::string Input;
    ProxyState State;
    size_t Length;       // kDone
    std::string Source;  // kDone
  };
  const Case cases[] = {
      {"v1 TCP4, with a request after it", v1 + tail, ProxyState::kDone, v1.size(), "192.0.2.7"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::9 ::1 50000 443\r\n", ProxyState::kDone, 38, "2001:db8::9"},
      {"v1 TCP6 of a mapped IPv4 address", "PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n",
       ProxyState::kDone, 37, "192.0.2.7"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ProxyState::kDone, 15, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", ProxyState::kDone, 33,
       ""},
      {"v1 truncated", v1.substr(0, 20), ProxyState::kIncomplete, 0, ""},
      {"v1 signature only", "PROX", ProxyState::kIncomplete, 0, ""},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), ProxyState::kBad, 0, ""},
      {"v1 TCP4 with an IPv6 address", "PROXY TCP4 ::1 ::1 1 2\r\n", ProxyState::kBad, 0, ""},
      {"v1 bad address", "PROXY TCP4 192.0.2.999 10.0.0.1 1 2\r\n", ProxyState::kBad, 0, ""},
      {"v1 bad port", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n", ProxyState::kBad, 0, ""},
      {"v1 missing field", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n", ProxyState::kBad, 0, ""},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n", ProxyState::kBad, 0, ""},
      {"v1 bare line feed inside", "PROXY TCP4 192.0.2.7\n10.0.0.1 1 2\r\n", ProxyState::kBad, 0,
       ""},
      {"v2 PROXY TCP over IPv4", V2(0x21, 0x11, kV4Block) + tail, ProxyState::kDone, 28,
       "192.0.2.7"},
      {"v2 PROXY TCP over IPv6", V2(0x21, 0x21, kV6Block), ProxyState::kDone, 52, "2001:db8::9"},
      {"v2 PROXY with extensions after the addresses",
       V2(0x21, 0x11, kV4Block + Bytes({4, 0, 1, 'x'})), ProxyState::kDone, 32, "192.0.2.7"},
      {"v2 PROXY over a local socket", V2(0x21, 0x31, std::string(216, 'a')), ProxyState::kDone,
       232, ""},
      {"v2 LOCAL", V2(0x20, 0x00, ""), ProxyState::kDone, 16, ""},
      {"v2 truncated in the fixed part", V2(0x21, 0x11, kV4Block).substr(0, 14),
       ProxyState::kIncomplete, 0, ""},
      {"v2 truncated in the addresses", V2(0x21, 0x11, kV4Block).substr(0, 20),
       ProxyState::kIncomplete, 0, ""},
      {"v2 addresses shorter than their family", V2(0x21, 0x21, kV4Block), ProxyState::kBad, 0, ""},
      {"v2 bad version", V2(0x11, 0x11, kV4Block), ProxyState::kBad, 0, ""},
      {"v2 unknown command", V2(0x22, 0x11, kV4Block), ProxyState::kBad, 0, ""},
      {"v2 unknown family", V2(0x21, 0x41, kV4Block), ProxyState::kBad, 0, ""},
      {"v2 too long", V2(0x21, 0x11, std::string(2000, 'a')), ProxyState::kBad, 0, ""},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n", 12) + std::string(20, 'a'),
       ProxyState::kNone, 0, ""},
      {"a request", tail, ProxyState::kNone, 0, ""},
      {"TLS", "\x16\x03\x01\x02\x00", ProxyState::kNone, 0, ""},
      {"a method that starts like it", "PROXX / HTTP/1.1\r\n", ProxyState::kNone, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ProxyHeader h = ParseProxyHeader(c.Input);
    EXPECT_EQ(h.State, c.State) << h.Error;
    if (c.State == ProxyState::kDone) {
      EXPECT_EQ(h.Length, c.Length);
      EXPECT_EQ(h.Source, c.Source);
    }
    if (c.State == ProxyState::kIncomplete) {
      EXPECT_GT(h.Need, c.Input.size());
    }
    if (c.State == ProxyState::kBad) {
      EXPECT_FALSE(h.Error.empty());
    }
  }
}

TEST(ProxyHeaderTest, EveryCutOfAWholeHeaderAsksForMore) {
  for (const std::string& whole :
       {std::string("PROXY TCP6 2001:db8::9 ::1 50000 443\r\n"), V2(0x21, 0x21, kV6Block)}) {
    for (size_t n = 0; n < whole.size(); n++) {
      ProxyHeader h = ParseProxyHeader(whole.substr(0, n));
      EXPECT_EQ(h.State, ProxyState::kIncomplete) << n;
      EXPECT_GT(h.Need, n);
      EXPECT_LE(h.Need, whole.size());
    }
    EXPECT_EQ(ParseProxyHeader(whole).State, ProxyState::kDone);
  }
}

TEST(ForwardedTest, PrefixesParseAndContain) {
  struct Case {
    const char* Prefix;
    const char* Address;
    bool Inside;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"::1", "::1", true},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.Prefix);
    ASSERT_TRUE(p) << c.Prefix;
    EXPECT_EQ(p->Contains(c.Address), c.Inside) << c.Prefix << " " << c.Address;
  }
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.1/8", "10.0.0.0/x",
                          "example.org", "10.0.0.0/8/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

TEST(ForwardedTest, TheClientIsTheRightMostUntrustedAddress) {
  std::vector<IPPrefix> trusted = {*ParsePrefix("127.0.0.1"), *ParsePrefix("10.0.0.0/8")};
  struct Case {
    const char* Header;
    const char* Client;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"203.0.113.9", "203.0.113.9"},
      {"198.51.100.1, 203.0.113.9", "203.0.113.9"},  // the left one is the client's own claim
      {"203.0.113.9, 10.1.1.1", "203.0.113.9"},      // through two proxies of ours
      {"garbage, 203.0.113.9", "203.0.113.9"},       // never read
      {"10.1.1.1, 127.0.0.1", "10.1.1.1"},           // all ours: the left-most
      {" 2001:db8::1 ", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"203.0.113.9, garbage", nullptr},
      {"203.0.113.9:4000", nullptr},
      {"203.0.113.9,", nullptr},
      {"unknown", nullptr},
  };
  for (const auto& c : cases) {
    auto client = ForwardedClient(c.Header, trusted);
    if (c.Client == nullptr) {
      EXPECT_FALSE(client) << c.Header;
    } else {
      ASSERT_TRUE(client) << c.Header << ": " << client.error().Text();
      EXPECT_EQ(*client, c.Client) << c.Header;
    }
  }
}

}  // namespace
}  // namespace veltrane::base::http
