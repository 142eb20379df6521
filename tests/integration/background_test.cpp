// Two background programs (two data directories) and the real origin on loopback,
// driven through their settings API as the page drives them: one creates a room
// and shares a folder, the other joins with the typed code and receives the folder
// under its place for received folders. Then the quit flag, the stopped marker and
// the service record's return.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "computer.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildDir;
using testing::Child;
using testing::Eventually;

using BackgroundTest = WithOrigin;

TEST_F(BackgroundTest, ASecondComputerJoinsAndReceivesAFolder) {
  Computer a(base_, "alpha", origin_->Url()), b(base_, "beta", origin_->Url());
  a.Start();
  b.Start();
  ASSERT_TRUE(Eventually([&] { return !a.URL().empty() && !b.URL().empty(); }, 15s))
      << a.Log() << b.Log();

  auto created = a.Act("api/room", {{"create", true}});
  std::string code = created["state"]["room"];
  ASSERT_EQ(code.size(), 12u);
  std::string typed = code.substr(0, 6) + "-" + code.substr(6);
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(b.Act("api/room", {{"room", " " + typed + " "}})["state"]["room"], code);
  std::string place = b.Root + "/home/Received";
  b.Act("api/accept-root", {{"paths", {place}}});

  std::string docs = a.Root + "/home/Docs";
  fs::create_directories(docs + "/sub");
  std::ofstream(docs + "/sub/note.txt") << "from alpha";
  auto added = a.Act("api/folders/add", {{"paths", {docs}}});
  ASSERT_EQ(added["state"]["folders"].size(), 1u);

  ASSERT_TRUE(Eventually(
      [&] {
        auto got = base::ReadFile(place + "/Docs/sub/note.txt");
        return got && *got == "from alpha";
      },
      60s))
      << a.Log() << b.Log();
  // The received folder is in beta's configuration, and its state shows alpha.
  auto state = b.Act("api/network/check", {{"full", false}});
  ASSERT_EQ(state["state"]["folders"].size(), 1u);
  EXPECT_EQ(state["state"]["folders"][0]["path"], place + "/Docs");
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = b.Act("api/network/check", base::Json::object());
        auto devices = s["state"]["sync"]["devices"];
        return devices.is_array() && devices.size() == 1 && devices[0]["name"] == "alpha";
      },
      10s));

  // --quit ends alpha: its record goes, the marker stays, and a background start
  // without the front does not bring it back.
  auto quit = a.Run({"--quit"});
  EXPECT_EQ(quit->Wait(20s), 0);
  EXPECT_EQ(a.Service->Wait(5s), 0);
  EXPECT_FALSE(fs::exists(a.Dir + "/service.json"));
  EXPECT_TRUE(fs::exists(a.Dir + "/stopped"));
  auto again = a.Run({"--service"});
  EXPECT_EQ(again->Wait(10s), 4);
  EXPECT_NE(a.Log().find("not starting: Veltrane was ended"), std::string::npos);

  // beta announces itself again when its record goes missing.
  fs::remove(b.Dir + "/service.json");
  EXPECT_TRUE(Eventually([&] { return !b.URL().empty(); }, 40s));
  b.Service->Signal(SIGTERM);
  EXPECT_EQ(b.Service->Wait(15s), 0);
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->Log().find("handler failed"), std::string::npos) << c->Log();
  }
}

}  // namespace
}  // namespace veltrane
