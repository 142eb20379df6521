#include "rtc/path_mtu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtc/crc32c.h"

namespace veltrane::rtc {
namespace {

using namespace std::chrono_literals;

// What a peer's SCTP stack sends back for a probe: the HEARTBEAT chunk turned
// into a HEARTBEAT ACK with the same information, and nothing of the padding.
std::string EchoOf(const std::string& probe) {
  const size_t chunk = static_cast<uint8_t>(probe[14]) << 8 | static_cast<uint8_t>(probe[15]);
  std::string echo = probe.substr(0, 12 + chunk);
  echo[12] = 5;
  SealSctpPacket(reinterpret_cast<uint8_t*>(echo.data()), echo.size());
  return echo;
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(PathMtu, ProbePacketsAndTheirEchoes) {
  for (size_t size : {1412, 8204, 16380}) {
    auto probe = SctpProbePacket(5000, 5001, 0xAABBCCDD, size, 77);
    ASSERT_EQ(probe.size(), size);
    EXPECT_EQ(static_cast<uint8_t>(probe[0]) << 8 | static_cast<uint8_t>(probe[1]), 5000);
    uint32_t tag;
    std::memcpy(&tag, probe.data() + 4, 4);
    EXPECT_EQ(tag, 0xAABBCCDDu);
    // A valid checksum, a HEARTBEAT and then a PAD chunk that ends the packet exactly.
    std::string zeroed = probe;
    std::memset(zeroed.data() + 8, 0, 4);
    uint32_t crc;
    std::memcpy(&crc, probe.data() + 8, 4);
    EXPECT_EQ(crc, Crc32c(Bytes(zeroed), zeroed.size()));
    EXPECT_EQ(static_cast<uint8_t>(probe[12]), 4);
    const size_t hb = static_cast<uint8_t>(probe[14]) << 8 | static_cast<uint8_t>(probe[15]);
    const size_t padAt = 12 + hb;
    EXPECT_EQ(static_cast<uint8_t>(probe[padAt]), 0x84);
    EXPECT_EQ(padAt + (static_cast<uint8_t>(probe[padAt + 2]) << 8 |
                       static_cast<uint8_t>(probe[padAt + 3])),
              size);

    auto echo = EchoOf(probe);
    auto got = ParseProbeEcho(Bytes(echo), echo.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Size, size);
    EXPECT_EQ(got->Nonce, 77u);
  }
  // The peer's stack bundles the echo behind a SACK when it has one to send.
  {
    auto echo = EchoOf(SctpProbePacket(5000, 5000, 1, 8204, 9));
    std::string sack(16, '\0');
    sack[0] = 3;
    sack[3] = 16;
    auto bundled = echo.substr(0, 12) + sack + echo.substr(12);
    auto got = ParseProbeEcho(Bytes(bundled), bundled.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Size, 8204u);
    EXPECT_EQ(got->Nonce, 9u);
  }
  // Not echoes of ours: the probe itself, another chunk type, another mark, a
  // chunk cut short.
  auto echo = EchoOf(SctpProbePacket(5000, 5000, 1, 1412, 1));
  std::string heartbeat = echo, data = echo, mark = echo, cut = echo.substr(0, echo.size() - 4);
  heartbeat[12] = 4;
  data[12] = 0;
  mark[20] = 'X';
  for (const auto& p : {heartbeat, data, mark, cut}) {
    EXPECT_FALSE(ParseProbeEcho(Bytes(p), p.size()));
  }
}

// A path that carries packets up to limit bytes, and a clock that the test moves.
struct Path {
  size_t Limit;
  base::TimePoint Now{};
  PathMtuSearch Search{Now};
  // Runs the search for a while; every probe the path carries is answered.
  void Run(base::Duration d) {
    for (auto end = Now + d; Now < end; Now += 100ms) {
      if (auto probe = Search.Tick(Now); probe && probe->Size <= Limit) {
        Search.Acked({probe->Size, probe->Nonce}, Now);
      }
    }
  }
};

TEST(PathMtu, TheSearchSettlesOnTheLargestSizeThePathCarries) {
  struct Case {
    size_t Limit;
    size_t Mtu;
  } cases[] = {{1300, kBasePathMtu}, {1500, 1400}, {9000, 8192}, {65535, 16368}};
  for (const auto& c : cases) {
    Path path{c.Limit};
    path.Run(20s);
    EXPECT_EQ(path.Search.Mtu(), c.Mtu) << "limit " << c.Limit;
    // Settled: nothing to do until the next confirmation (the owner's timer sleeps).
    EXPECT_GT(path.Search.Due(), path.Now + 5s) << "limit " << c.Limit;
    EXPECT_FALSE(path.Search.Tick(path.Now)) << "limit " << c.Limit;
  }
}

TEST(PathMtu, ASizeThePathStopsCarryingIsGivenUpAndFoundAgainLater) {
  Path path{65535};
  path.Run(10s);
  ASSERT_EQ(path.Search.Mtu(), 16368u);
  // Confirmations hold it while the path carries it.
  path.Run(2min);
  EXPECT_EQ(path.Search.Mtu(), 16368u);
  // The path shrinks: within a confirmation period and its probes, back to the base.
  path.Limit = 1500;
  path.Run(PathMtuSearch::kConfirmEvery + 5s);
  EXPECT_EQ(path.Search.Mtu(), kBasePathMtu);
  // Searched again after the raise timer, up to what the path carries now.
  path.Run(PathMtuSearch::kRaiseAfter + 10s);
  EXPECT_EQ(path.Search.Mtu(), 1400u);
  // An echo that is late, of another size or another nonce changes nothing.
  EXPECT_FALSE(path.Search.Acked({8192, 12345}, path.Now));
  EXPECT_EQ(path.Search.Mtu(), 1400u);
}

}  // namespace
}  // namespace veltrane::rtc
