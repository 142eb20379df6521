// Stopped folders end to end: two background programs in one room of the real
// origin. A folder stopped on one computer is not taken back from the other one,
// the same path added again is the same folder for the room, and a received
// folder stopped on the other computer stays stopped after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "computer.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

using FoldersTest = WithOrigin;

// A folder under the computer's home with one file in it.
std::string MakeFolder(Computer& c, const std::string& name) {
  std::string p = c.Root + "/home/" + name;
  fs::create_directories(p);
  std::ofstream(p + "/" + name + ".txt") << name;
  return p;
}

// The names of the folders the computer's state lists.
std::multiset<std::string> Names(Computer& c) {
  std::multiset<std::string> out;
  auto folders = c.State()["state"]["folders"];
  if (!folders.is_array()) return out;
  for (const auto& f : folders) out.insert(f["name"].get<std::string>());
  return out;
}

std::string IDOf(Computer& c, const std::string& name) {
  auto folders = c.State()["state"]["folders"];
  if (!folders.is_array()) return "";
  for (const auto& f : folders) {
    if (f["name"] == name) return f["id"];
  }
  return "";
}

TEST_F(FoldersTest, AStoppedFolderStaysStoppedAndComesBackUnderItsID) {
  Computer a(base_, "alpha", origin_->Url()), b(base_, "beta", origin_->Url());
  a.Start();
  b.Start();
  ASSERT_TRUE(Eventually([&] { return !a.URL().empty() && !b.URL().empty(); }, 15s));
  std::string code = a.Act("api/room", {{"create", true}})["state"]["room"];
  b.Act("api/room", {{"room", code}});
  const std::string place = b.Root + "/home/Received";
  b.Act("api/accept-root", {{"paths", {place}}});

  std::string photos = MakeFolder(a, "Photos");
  a.Act("api/folders/add", {{"paths", {photos}}});
  const std::string id = IDOf(a, "Photos");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually([&] { return fs::exists(place + "/Photos/Photos.txt"); }, 60s))
      << a.Log() << b.Log();

  // Stopped on alpha. Beta still has the folder and offers it with the new one it
  // adds; alpha takes the new one and not the stopped one.
  a.Act("api/folders/remove", {{"id", id}});
  b.Act("api/folders/add", {{"paths", {MakeFolder(b, "Notes")}}});
  ASSERT_TRUE(Eventually([&] { return Names(a).contains("Notes"); }, 60s)) << a.Log() << b.Log();
  EXPECT_EQ(Names(a), std::multiset<std::string>{"Notes"});

  // The same path added again is the same folder: beta syncs it where it was.
  a.Act("api/folders/add", {{"paths", {photos}}});
  EXPECT_EQ(IDOf(a, "Photos"), id);
  std::ofstream(photos + "/later.txt") << "later";
  ASSERT_TRUE(Eventually([&] { return fs::exists(place + "/Photos/later.txt"); }, 60s))
      << a.Log() << b.Log();
  EXPECT_EQ(Names(b), (std::multiset<std::string>{"Notes", "Photos"}));
  EXPECT_FALSE(fs::exists(place + "/Photos (2)"));

  // Stopped on beta, it stays stopped after beta's restart, while a folder alpha
  // adds later still arrives.
  b.Act("api/folders/remove", {{"id", id}});
  b.Service->Signal(SIGTERM);
  ASSERT_TRUE(b.Service->Wait(90s)) << b.Log();
  fs::remove(b.Dir + "/service.json");
  b.Start();
  ASSERT_TRUE(Eventually([&] { return !b.URL().empty() && b.State().is_object(); }, 15s));
  a.Act("api/folders/add", {{"paths", {MakeFolder(a, "Music")}}});
  ASSERT_TRUE(Eventually([&] { return Names(b).contains("Music"); }, 60s)) << a.Log() << b.Log();
  EXPECT_EQ(Names(b), (std::multiset<std::string>{"Music", "Notes"}));
  EXPECT_FALSE(fs::exists(place + "/Photos (2)"));
}

}  // namespace
}  // namespace veltrane
