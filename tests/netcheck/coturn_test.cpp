// A probe against a real STUN server: coturn on free ports of 127.0.0.1, one
// main listener and one extra. Both see the probe's socket as it is, so the
// network is "direct" and the public address is the socket's own.
#include <fcntl.h>  // before support/process.h, which uses the open flags
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "netcheck/probe.h"
#include "netcheck/targets.h"
#include "support/turn.h"

namespace veltrane::netcheck {
namespace {

constexpr const char* kTurnServer = "/usr/bin/turnserver";

class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTurnServer, X_OK) != 0) GTEST_SKIP() << "turnserver is not installed";
    char tmpl[] = "/tmp/vtnetcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(CoturnTest, DirectWithTheSocketsOwnAddress) {
  uint16_t aux = veltrane::testing::FreePort();
  ASSERT_NE(aux, 0);
  veltrane::testing::TurnProcess turn(dir_, "netcheck-secret", 0, {aux});
  ASSERT_TRUE(turn.Ready()) << "coturn did not start; see " << dir_ << "/turn.log";
  std::string mainUrl = "stun:127.0.0.1:" + std::to_string(turn.Port());
  std::string auxUrl = "stun:127.0.0.1:" + std::to_string(aux);
  auto targets = Targets({mainUrl, auxUrl, "turn:127.0.0.1:" + std::to_string(turn.Port())});
  ASSERT_EQ(targets.size(), 2u);

  auto socket = StunSocket::Open();
  ASSERT_TRUE(socket);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  Result r = Probe(ctx, *socket, targets);
  EXPECT_EQ(KindName(r.Kind), "direct");
  EXPECT_EQ(r.Public, "127.0.0.1:" + std::to_string(socket->LocalPort()));
  EXPECT_EQ(r.ToJson()["public"], r.Public);
}

TEST_F(CoturnTest, OneServerAlsoTriedOnPort53) {
  veltrane::testing::TurnProcess turn(dir_, "netcheck-secret");
  ASSERT_TRUE(turn.Ready()) << "coturn did not start; see " << dir_ << "/turn.log";
  auto targets = Targets({"stun:127.0.0.1:" + std::to_string(turn.Port())});
  ASSERT_EQ(targets.size(), 2u);
  // Nothing speaks STUN on 127.0.0.1:53 here: that target stays silent and the
  // one answer decides.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  Result r = Probe(ctx, targets);
  EXPECT_EQ(KindName(r.Kind), "direct");
  EXPECT_TRUE(r.Public.starts_with("127.0.0.1:")) << r.Public;
  EXPECT_NE(r.Public, "127.0.0.1:0");
}

}  // namespace
}  // namespace veltrane::netcheck
