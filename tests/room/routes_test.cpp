// The route check against coturn listening on the relay's usual ports of
// 127.0.0.1. Those ports need root and must be free, so as root the test runs
// itself inside a network namespace of its own (loopback only); otherwise it skips.
#include "room/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "origin/client.h"
#include "support/turn.h"

namespace veltrane::room {
namespace {

constexpr const char* kSecret = "routes-secret";

bool InNamespace() {
  return std::getenv("VELTRANE_ROUTES_NETNS") != nullptr;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "needs root for a network namespace";
    char tmpl[] = "/tmp/vtroutes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/secret", std::string(kSecret) + "\n"));
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::string cmd = "rm -rf " + dir_;
    (void)std::system(cmd.c_str());
  }
  Routes Check(std::vector<uint16_t> extra) {
    std::string dir = dir_ + "/" + std::to_string(++runs_);
    EXPECT_TRUE(base::MkdirAll(dir, 0700));
    testing::TurnProcess turn(dir, kSecret, 3478, extra);
    EXPECT_TRUE(turn.Ready());
    testing::OriginProcess origin(
        dir,
        {"--ice", "stun:127.0.0.1:3478", "--relay", "turn:127.0.0.1:3478?transport=udp", "--relay",
         "turn:127.0.0.1:443?transport=udp", "--relay", "turn:127.0.0.1:3478?transport=tcp",
         "--relay", "turn:127.0.0.1:80?transport=tcp", "--relay-secret-file", dir_ + "/secret"});
    return CheckRoutes(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)),
        origin.Url() + "/", true);
  }
  std::string dir_;
  int runs_ = 0;
};

TEST_F(RoutesTest, OkWhereTheRelayListensBlockedWhereNot) {
  Routes a = Check({443});
  EXPECT_EQ(a.Site, "ok");
  EXPECT_EQ(a.RelayUdp, "ok");
  EXPECT_EQ(a.RelayUdp443, "ok");
  EXPECT_EQ(a.RelayUdp53, "blocked");  // the port-53 twin of the 3478 URL
  EXPECT_EQ(a.RelayTcp, "ok");
  EXPECT_EQ(a.RelayHttp, "blocked");
  EXPECT_EQ(
      a.ToJson().dump(),
      R"({"site":"ok","relayUdp":"ok","relayUdp443":"ok","relayUdp53":"blocked","relayTcp":"ok","relayHttp":"blocked"})");

  Routes b = Check({53, 80});
  EXPECT_EQ(b.Site, "ok");
  EXPECT_EQ(b.RelayUdp, "ok");
  EXPECT_EQ(b.RelayUdp443, "blocked");
  EXPECT_EQ(b.RelayUdp53, "ok");
  EXPECT_EQ(b.RelayTcp, "ok");
  EXPECT_EQ(b.RelayHttp, "ok");
}

}  // namespace
}  // namespace veltrane::room

int main(int argc, char** argv) {
  if (::geteuid() == 0 && !std::getenv("VELTRANE_ROUTES_NETNS")) {
    // Re-run inside a new network namespace with loopback up.
    ::setenv("VELTRANE_ROUTES_NETNS", "1", 1);
    std::vector<char*> args = {
        const_cast<char*>("unshare"), const_cast<char*>("--net"),
        const_cast<char*>("--"),      const_cast<char*>("sh"),
        const_cast<char*>("-c"),      const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
    for (int i = 0; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    ::unsetenv("VELTRANE_ROUTES_NETNS");  // no unshare: run here and skip
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
