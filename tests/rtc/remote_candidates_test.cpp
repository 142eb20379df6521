#include "rtc/remote_candidates.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::rtc {
namespace {

std::string Host(const std::string& address, const std::string& transport = "udp") {
  return "candidate:1 1 " + transport + " 2122194687 " + address + " 50000 typ host";
}

TEST(RemoteCandidates, WhichAreTaken) {
  struct Case {
    std::string Line;
    size_t Taken;
    bool Want;
  };
  const Case cases[] = {
      {Host("127.0.0.1"), 0, true},
      {Host("192.0.2.7"), 0, true},
      {Host("::1"), 0, true},
      {Host("2001:db8::5"), 0, true},
      {Host("127.0.0.1", "UDP"), 0, true},
      {"candidate:2 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0", 0, true},
      // The limit counts every candidate of the ICE session.
      {Host("127.0.0.1"), kMaxRemoteCandidates - 1, true},
      {Host("127.0.0.1"), kMaxRemoteCandidates, false},
      {Host("127.0.0.1"), 1000, false},
      // Addresses no check can reach.
      {Host("169.254.10.20"), 0, false},
      {Host("fe80::1"), 0, false},
      {Host("febf::1"), 0, false},
      {Host("fe80::1%eth0"), 0, false},
      {Host("224.0.0.251"), 0, false},
      {Host("239.255.255.250"), 0, false},
      {Host("ff02::1"), 0, false},
      {Host("255.255.255.255"), 0, false},
      {Host("0.0.0.0"), 0, false},
      {Host("::"), 0, false},
      {Host("::ffff:169.254.1.1"), 0, false},
      {Host("4f1c1a5e-76c5-4a5e-9a5b-2d6b1e1f0a11.local"), 0, false},
      // We gather no TCP candidates; lines that are not candidates at all.
      {"candidate:3 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", 0, false},
      {"candidate:1 1 udp 1 127.0.0.1 9 host", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TakeRemoteCandidate(c.Line, c.Taken), c.Want) << c.Line << " taken " << c.Taken;
  }
}

TEST(RemoteCandidates, WhichNamesAreLookedUp) {
  const std::string uuid = "4f1c1a5e-76c5-4a5e-9a5b-2d6b1e1f0a11.local";
  struct Case {
    std::string Line;
    size_t Taken;
    std::string Want;
  };
  const Case cases[] = {
      {Host(uuid), 0, uuid},
      {Host(uuid), kMaxRemoteCandidates - 1, uuid},
      {Host(uuid), kMaxRemoteCandidates, ""},  // the name counts like any candidate
      {Host(uuid, "tcp"), 0, ""},
      {Host("printer.local"), 0, ""},  // only the browsers' form: no arbitrary names
      {Host("4f1c1a5e-76c5-4a5e-9a5b-2d6b1e1f0a11.example.com"), 0, ""},
      {Host("127.0.0.1"), 0, ""},
      {"candidate:1 1 udp 1 " + uuid + " 9 host", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MdnsCandidateName(c.Line, c.Taken), c.Want) << c.Line << " taken " << c.Taken;
  }
}

TEST(RemoteCandidates, ResolvedLineKeepsEverythingButTheAddress) {
  std::string line =
      "candidate:2010604910 1 udp 2113937151 95a273fa-5f64-4f90-9302-bd6a45447589.local "
      "42395 typ host generation 0 ufrag mLmP network-cost 999";
  EXPECT_EQ(
      WithAddress(line, "198.18.0.2"),
      "candidate:2010604910 1 udp 2113937151 198.18.0.2 42395 typ host generation 0 ufrag mLmP "
      "network-cost 999");
  EXPECT_TRUE(TakeRemoteCandidate(WithAddress(line, "198.18.0.2"), 0));
  // The resolved address still meets the filter.
  EXPECT_FALSE(TakeRemoteCandidate(WithAddress(line, "169.254.1.2"), 0));
  EXPECT_FALSE(TakeRemoteCandidate(WithAddress(line, "224.0.0.251"), 0));
  EXPECT_EQ(WithAddress("candidate:1 1 udp", "198.18.0.2"), "");
}

}  // namespace
}  // namespace veltrane::rtc
