// The network check's view of an origin that gives no ICE servers, and the
// Runner's report of it while a room is set.
#include "app/network.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/room_code.h"
#include "app/runner.h"
#include "base/http/server.h"

namespace veltrane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NetworkCheck, AnOriginWithoutIceServersIsNoted) {
  struct Case {
    std::string Name;
    unsigned Status;
    std::string Body;
    bool NoIce;
  } cases[] = {
      {"an empty list", 200, R"({"iceServers":[]})", true},
      {"no list", 200, R"({})", true},
      {"an origin that answers an error", 404, R"({})", false},
  };
  for (const auto& c : cases) {
    base::http::ServerOptions opt;
    opt.Handle = [&](const base::http::Request&) {
      return base::http::Response::Json(c.Status, c.Body);
    };
    base::http::Server server(std::move(opt));
    ASSERT_TRUE(server.Start("127.0.0.1", 0));
    auto got = CheckNetworkOnce(base::Context::Background(),
                                "http://127.0.0.1:" + std::to_string(server.Port()), false, true,
                                base::Logger());
    EXPECT_EQ(got.NoIce, c.NoIce) << c.Name;
    EXPECT_EQ(got.ToJson().contains("noIce"), c.NoIce) << c.Name;
    EXPECT_EQ(got.Kind, "offline") << c.Name;
    server.Stop();
  }
}

TEST(NetworkCheck, TheReportSaysRoomsCannotConnectWithoutIceServers) {
  struct Case {
    std::string Name;
    bool NoIce, Room;
    std::string Error;
  } cases[] = {
      {"no ICE servers, in a room", true, true, std::string(kNoIceMessage)},
      {"no ICE servers, no room", true, false, ""},
      {"ICE servers, in a room", false, true, ""},
  };
  for (const auto& c : cases) {
    std::string tmpl = ::testing::TempDir() + "vtnetXXXXXX";
    std::string root = ::mkdtemp(tmpl.data());
    ::setenv("HOME", (root + "/home").c_str(), 1);
    std::string dir = root + "/data";
    fs::create_directories(dir);
    // The origin is a closed local port: nothing leaves loopback.
    std::ofstream(dir + "/config.json")
        << R"({"origin":"http://127.0.0.1:9","room":")" << (c.Room ? NewRoomCode() : "") << "\"}";
    Runner::Options o;
    o.LoopbackOnly = true;
    o.Check = [&](const base::Ctx&, const std::string&, bool) {
      NetworkState n;
      n.Checked = 1;
      n.NoIce = c.NoIce;
      return n;
    };
    {
      auto r = Runner::New(dir, base::Logger(), o);
      ASSERT_TRUE(r) << r.error().Text();
      (*r)->Start();
      for (int i = 0; i < 500 && (*r)->Report().Network.Checked == 0; i++) {
        std::this_thread::sleep_for(10ms);
      }
      auto s = (*r)->Report();
      ASSERT_EQ(s.Network.Checked, 1) << c.Name;
      EXPECT_EQ(s.Error, c.Error) << c.Name;
      (*r)->Stop();
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace veltrane::app
