// Which STUN servers a discovery list names, and the host:port text rules under it.
#include "netcheck/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netcheck/host_port.h"

namespace veltrane::netcheck {
namespace {

using Strings = std::vector<std::string>;

TEST(TargetsTest, Table) {
  struct Case {
    const char* Name;
    Strings Urls;
    Strings Want;
  };
  const Case cases[] = {
      {"one URL adds port 53",
       {"stun:stun.example.org:3478"},
       {"stun.example.org:3478", "stun.example.org:53"}},
      {"same host and port once",
       {"stun:a.example:3478", "stun:a.example:3478"},
       {"a.example:3478"}},
      {"IPv6 in brackets", {"stun:[2001:db8::1]:3478"}, {"[2001:db8::1]:3478", "[2001:db8::1]:53"}},
      {"TURN gives nothing", {"turn:t.example:3478?transport=udp"}, {}},
      {"secure STUN is not STUN", {"stuns:a.example:5349"}, {}},
      {"nothing", {}, {}},
      {"no port means 3478", {"stun:a.example"}, {"a.example:3478", "a.example:53"}},
      {"query left out", {"stun:a.example:3478?transport=udp"}, {"a.example:3478", "a.example:53"}},
      {"path and user left out", {"stun:u@a.example:19302/x"}, {"a.example:19302", "a.example:53"}},
      {"port 53 already there", {"stun:a.example:53"}, {"a.example:53"}},
      {"bracketed IPv6 without port",
       {"stun:[2001:db8::1]"},
       {"[2001:db8::1]:3478", "[2001:db8::1]:53"}},
      {"bare IPv6 is a host", {"stun:2001:db8::1"}, {"[2001:db8::1]:3478", "[2001:db8::1]:53"}},
      {"other schemes skipped, order kept",
       {"stun:a.example:19302", "turn:a.example:3478", "stun:b.example:3478",
        "stun:a.example:19302"},
       {"a.example:19302", "b.example:3478"}},
      {"two URLs of which one is STUN: no port 53",
       {"stun:a.example:3478", "turn:a.example:3478"},
       {"a.example:3478"}},
      {"IPv4 literal",
       {"stun:192.0.2.7:3478", "stun:192.0.2.8"},
       {"192.0.2.7:3478", "192.0.2.8:3478"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Targets(c.Urls), c.Want) << c.Name;
}

TEST(TargetsTest, UrlHost) {
  struct Case {
    const char* Rest;
    std::optional<std::string> Want;
  };
  const Case cases[] = {
      {"a.example:3478", "a.example:3478"},
      {"a.example:3478?transport=udp#f", "a.example:3478"},
      {"user:pw@a.example", "a.example"},
      {"[::1]:53", "[::1]:53"},
      {"ex%C3%A9.example", "ex\xC3\xA9.example"},
      {"", std::nullopt},                 // no host
      {"/path", std::nullopt},            // no host
      {"a.example:34x8", std::nullopt},   // port not a number
      {"a b.example", std::nullopt},      // space in host
      {"a%41.example", std::nullopt},     // escaped ASCII
      {"a.example:1\n", std::nullopt},    // control character
      {"[::1:53", std::nullopt},          // unclosed bracket
      {"us{er@a.example", std::nullopt},  // bad user
  };
  for (const Case& c : cases) EXPECT_EQ(UrlHost(c.Rest), c.Want) << c.Rest;
}

TEST(HostPortTest, Split) {
  struct Case {
    const char* In;
    bool Ok;
    const char* Host;
    const char* Port;
  };
  const Case cases[] = {
      {"a.example:3478", true, "a.example", "3478"},
      {"[2001:db8::1]:53", true, "2001:db8::1", "53"},
      {"a.example:", true, "a.example", ""},
      {":3478", true, "", "3478"},
      {"a.example", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[2001:db8::1]x:1", false, "", ""},
      {"[2001:db8::1]:1:2", false, "", ""},
      {"[2001:db8::1:1", false, "", ""},
      {"a[b:1", false, "", ""},
      {"ab]:1", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.In);
    ASSERT_EQ(got.has_value(), c.Ok) << c.In;
    if (!got) {
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid) << c.In;
      continue;
    }
    EXPECT_EQ(got->Host, c.Host) << c.In;
    EXPECT_EQ(got->Port, c.Port) << c.In;
    // Joining gives back what was split.
    EXPECT_EQ(JoinHostPort(got->Host, got->Port), c.In);
  }
}

}  // namespace
}  // namespace veltrane::netcheck
