#include "app/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>

#include "app/datadir.h"
#include "app/room_code.h"
#include "base/file.h"
#include "base/json.h"

namespace veltrane::app {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtcfgXXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    dir_ = root_ + "/data";
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string File() const { return dir_ + "/config.json"; }
  void Write(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir_));
    ASSERT_TRUE(base::WriteFileAtomic(File(), text));
  }
  std::string root_, dir_;
};

TEST_F(ConfigTest, FirstLoadCreatesACompleteFile) {
  auto c = LoadConfig(dir_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Origin, BuiltinOrigin());
  EXPECT_EQ(c->DeviceID.size(), 16u);
  EXPECT_EQ(c->Key.size(), 32u);
  EXPECT_FALSE(c->DeviceName.empty());
  EXPECT_EQ(c->AcceptRoot, root_ + "/home/Veltrane");
  auto text = base::ReadFile(File());
  ASSERT_TRUE(text);
  // Two-space indentation, the fixed key order, folders as null, optional keys left out.
  std::string expectedStart = "{\n  \"origin\": \"" + c->Origin + "\",\n  \"room\": \"\",\n";
  EXPECT_EQ(text->rfind(expectedStart, 0), 0u) << *text;
  EXPECT_NE(text->find("\"folders\": null"), std::string::npos);
  for (auto key : {"roomFolders", "sendOnly", "trashDays", "paused", "shares", "storage"}) {
    EXPECT_EQ(text->find(key), std::string::npos) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load changes nothing.
  auto again = LoadConfig(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(*base::ReadFile(File()), *text);
}

TEST_F(ConfigTest, LoadMigratesLegacyRoomsAndKeepsSendOnlyWithoutAcceptRoot) {
  Write(R"({"origin":"http://127.0.0.1:9","room":"abcdefghjk","deviceId":"d","deviceName":"n",
            "key":"k","sendOnly":true,"unknown":{"x":1},"folders":[]})");
  auto c = LoadConfig(dir_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Room, "abcdefghjk9r");
  EXPECT_EQ(c->AcceptRoot, "");
  EXPECT_TRUE(c->SendOnly);
  EXPECT_FALSE(c->Paused);  // a file from before pauses reads as not paused
  EXPECT_EQ(ReadConfig(dir_).Room, "abcdefghjk9r");  // saved
}

TEST_F(ConfigTest, BrokenFilesAreErrorsAndStayUntouched) {
  for (std::string text : {"{not json", "[1,2]", R"({"room": 5})", R"({"folders": [{"id": 1}]})",
                           R"({"storage": "x"})"}) {
    Write(text);
    auto c = LoadConfig(dir_);
    EXPECT_FALSE(c) << text;
    EXPECT_EQ(*base::ReadFile(File()), text);
    // ReadConfig never fails: it gives an empty record with the origin.
    Config r = ReadConfig(dir_);
    EXPECT_EQ(r.Origin, BuiltinOrigin());
    EXPECT_EQ(r.DeviceID, "");
  }
}

TEST_F(ConfigTest, FullRecordRoundTripsInKeyOrder) {
  Config c;
  c.Origin = "http://127.0.0.1:8080";
  c.Room = "abcdefghjk9r";
  c.DeviceID = "dev";
  c.DeviceName = "Office";
  c.Key = "key";
  c.Folders = {{"f1", "Docs", "/x/Docs", {"a.txt"}, "edit", "store1", true},
               {"f2", "P", "/p", {}, "", ""}};
  c.RoomFolders["zzzzzzzzzzzz"] = {{"f3", "Old", "/old", {}, "send", ""}};
  c.RoomFolders["aaaaaaaaaaaa"] = {{"f4", "Older", "/older", {}, "", ""}};
  c.AcceptRoot = "/home/u/Veltrane";
  c.SendOnly = true;
  c.TrashDays = 14;
  c.Paused = true;
  c.Shares = {{"share", "Name", "read", {{"f1", "a.txt"}}, 1000, 0}};
  c.Storage = Storage{"https://s3", "r", "b", "", "AK", "prot", true, true, false, 5, ""};
  ASSERT_TRUE(c.Save(dir_));
  auto back = LoadConfig(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto text = *base::ReadFile(File());
  // Where a top-level key is (two spaces in: a folder's keys are deeper).
  auto pos = [&](const char* key) { return text.find(std::string("\n  \"") + key + "\""); };
  std::vector<const char*> order = {
      "origin",     "room",     "deviceId",  "deviceName", "key",    "folders", "roomFolders",
      "acceptRoot", "sendOnly", "trashDays", "paused",     "shares", "storage"};
  for (size_t i = 1; i < order.size(); i++) EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];
  EXPECT_LT(text.find("aaaaaaaaaaaa"), text.find("zzzzzzzzzzzz"));
  EXPECT_EQ(text.find("expires"), std::string::npos);
  EXPECT_EQ(text.find("prefix"), std::string::npos);
  EXPECT_EQ(text.find("\"removed\""), std::string::npos);
  EXPECT_NE(text.find("\"share\": true"), std::string::npos);
  EXPECT_NE(text.find("\"updated\": 5"), std::string::npos);
  // A pause is written only where it holds: once on the program, once on f1.
  size_t paused = 0;
  for (auto at = text.find("\"paused\": true"); at != std::string::npos;
       at = text.find("\"paused\": true", at + 1)) {
    paused++;
  }
  EXPECT_EQ(paused, 2u);
}

TEST_F(ConfigTest, CloneIsIndependent) {
  Config c;
  c.Folders = {{"f1", "Docs", "/d", {"a"}, "", ""}};
  c.Shares = {{"s", "n", "read", {{"f1", "a"}}, 1, 0}};
  c.Storage = Storage{};
  Config d = c.Clone();
  d.Folders[0].Only.push_back("b");
  d.Shares[0].Files.clear();
  d.Storage->Bucket = "x";
  EXPECT_EQ(c.Folders[0].Only.size(), 1u);
  EXPECT_EQ(c.Shares[0].Files.size(), 1u);
  EXPECT_EQ(c.Storage->Bucket, "");
}

TEST(SwitchRoom, RestoresTheFoldersOfARoomOnReturn) {
  Config c;
  c.Room = "rooma";
  c.Folders = {{"f1", "A", "/a", {}, "", ""}};
  c.SwitchRoom("roomb");
  EXPECT_TRUE(c.Folders.empty());
  EXPECT_EQ(c.RoomFolders.count("rooma"), 1u);
  c.Folders = {{"f2", "B", "/b", {}, "", ""}};
  c.SwitchRoom("rooma");
  ASSERT_EQ(c.Folders.size(), 1u);
  EXPECT_EQ(c.Folders[0].ID, "f1");
  EXPECT_EQ(c.RoomFolders.count("rooma"), 0u);
  EXPECT_EQ(c.RoomFolders.count("roomb"), 1u);
  c.SwitchRoom("");  // leaving keeps the folders for a return
  EXPECT_TRUE(c.Folders.empty());
  EXPECT_EQ(c.Room, "");
  EXPECT_EQ(c.RoomFolders.count("rooma"), 1u);
}

TEST(SwitchRoom, FoldersAddedWithoutARoomGoIntoTheNextRoom) {
  const FolderConfig a{"fa", "A", "/a", {}, "", ""}, b{"fb", "B", "/b", {}, "", ""},
      kept{"fk", "K", "/k", {}, "", ""};
  struct Case {
    std::string Name;
    std::string From, To;
    std::vector<FolderConfig> Folders;
    std::map<std::string, std::vector<FolderConfig>> Kept;
    std::vector<std::string> Want;  // folder ids after the switch
  } cases[] = {
      {"first room created", "", "rooma", {a, b}, {}, {"fa", "fb"}},
      {"returning to a room", "", "rooma", {b}, {{"rooma", {kept}}}, {"fk", "fb"}},
      {"a folder kept and added again", "", "rooma", {kept}, {{"rooma", {kept}}}, {"fk"}},
      {"leaving keeps them for a return", "rooma", "", {a}, {}, {}},
      {"another room starts empty", "rooma", "roomb", {a}, {}, {}},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Room = c.From;
    cfg.Folders = c.Folders;
    cfg.RoomFolders = c.Kept;
    cfg.SwitchRoom(c.To);
    std::vector<std::string> ids;
    for (const auto& f : cfg.Folders) ids.push_back(f.ID);
    EXPECT_EQ(ids, c.Want) << c.Name;
    EXPECT_EQ(cfg.RoomFolders.count(c.To), 0u) << c.Name;
    if (!c.From.empty()) {
      EXPECT_EQ(cfg.RoomFolders[c.From], c.Folders) << c.Name;
    }
  }
}

TEST(SwitchRoom, StorageAdoptedFromTheRoomLeftIsForgotten) {
  struct Case {
    std::string Name, AdoptedFrom, To;
    bool Kept;
  } cases[] = {
      {"saved here, leaving", "", "", true},
      {"saved here, another room", "", "roomb", true},
      {"adopted, leaving", "rooma", "", false},
      {"adopted, another room", "rooma", "roomb", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Room = "rooma";
    Storage st;
    st.Bucket = "b";
    st.AdoptedFrom = c.AdoptedFrom;
    cfg.Storage = st;
    cfg.SwitchRoom(c.To);
    EXPECT_EQ(cfg.Storage.has_value(), c.Kept) << c.Name;
  }
}

TEST(StopFolder, AStoppedPathAddedAgainKeepsItsID) {
  Config c;
  const auto& first = c.AddFolder("/home/u/Photos", "Photos");
  const std::string id = first.ID;
  c.AddFolder("/home/u/Docs", "Docs");
  auto stopped = c.StopFolder(id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Path, "/home/u/Photos");
  EXPECT_FALSE(c.StopFolder(id)) << "stopped once";
  ASSERT_EQ(c.Stopped.size(), 1u);
  EXPECT_EQ(c.Stopped[0].ID, id);
  ASSERT_EQ(c.Folders.size(), 1u);

  // Another path gets an id of its own; the same path gets its old id back.
  EXPECT_NE(c.AddFolder("/home/u/Music", "Music").ID, id);
  EXPECT_EQ(c.AddFolder("/home/u/Photos", "Photos").ID, id);
  EXPECT_TRUE(c.Stopped.empty());

  // Only the newest records are remembered.
  for (size_t i = 0; i < kMaxStopped + 5; i++) {
    c.StopFolder(c.AddFolder("/p" + std::to_string(i), "p").ID);
  }
  ASSERT_EQ(c.Stopped.size(), kMaxStopped);
  EXPECT_EQ(c.Stopped.back().Path, "/p" + std::to_string(kMaxStopped + 4));
}

TEST_F(ConfigTest, StoppedFoldersAndAdoptedStorageRoundTrip) {
  Config c;
  c.Origin = "http://127.0.0.1:8080";
  c.DeviceID = "dev";
  c.DeviceName = "n";
  c.Key = "key";
  c.AcceptRoot = "/r";
  c.Stopped = {{"s1", "Photos", "/home/u/Photos", {}, "", ""}};
  c.Storage = Storage{"https://s3", "r", "b", "", "AK", "prot", true, true, false, 5, "rooma"};
  ASSERT_TRUE(c.Save(dir_));
  auto back = LoadConfig(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  auto text = *base::ReadFile(File());
  EXPECT_NE(text.find("\"stopped\""), std::string::npos);
  EXPECT_NE(text.find("\"adoptedFrom\": \"rooma\""), std::string::npos);
}

// A hand edit is held to what the page would save; a name nobody typed (filled in
// from a long host name) may stay as it is.
TEST(CheckConfig, RefusesWhatThePageWouldNotSave) {
  Config before;
  before.DeviceName = std::string(40, 'h');
  before.Room = NewRoomCode();
  before.Folders = {{"f1", "Docs", "/home/a/Docs", {}, "", ""}};
  struct Case {
    const char* Name;
    std::function<void(Config&)> Edit;
    std::string Why;  // empty: taken
  } cases[] = {
      {"unchanged long name", [](Config&) {}, ""},
      {"new name", [](Config& c) { c.DeviceName = "書房"; }, ""},
      {"blank name", [](Config& c) { c.DeviceName = "  "; }, "裝置名稱是 1–32 個字"},
      {"long new name", [](Config& c) { c.DeviceName = std::string(33, 'x'); },
       "裝置名稱是 1–32 個字"},
      {"no room", [](Config& c) { c.Room.clear(); }, ""},
      {"bad room", [](Config& c) { c.Room = "not-a-room"; }, "房間代碼不正確"},
      {"negative trash days", [](Config& c) { c.TrashDays = -1; }, "trashDays 不能是負數"},
      {"relative path", [](Config& c) { c.Folders[0].Path = "Docs"; }, "不是完整路徑"},
      {"same id twice", [](Config& c) { c.Folders.push_back(c.Folders[0]); }, "重複"},
      {"unknown access", [](Config& c) { c.Folders[0].Access = "write"; }, "access 不正確"},
      {"kept room's folder",
       [](Config& c) {
         c.RoomFolders["old"] = {{"", "Old", "/home/a/Old", {}, "", ""}};
       },
       "重複"},
      {"link access",
       [](Config& c) {
         c.Shares = {{"s1", "Link", "all", {}, 0, 0}};
       },
       "access 不正確"},
  };
  for (const auto& c : cases) {
    Config edited = before.Clone();
    c.Edit(edited);
    auto st = CheckConfig(edited, before);
    if (c.Why.empty()) {
      EXPECT_TRUE(st) << c.Name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.Name;
      EXPECT_NE(st.error().Text().find(c.Why), std::string::npos)
          << c.Name << ": " << st.error().Text();
    }
  }
}

TEST(PrivateWords, CollectsNamesAndDropsShortWords) {
  Config c;
  c.DeviceName = "  Office Mac ";
  c.Key = "secretkey";
  c.Room = "abcdefghjk9r";
  c.Folders = {{"f1", "ab", "/home/u/ab", {"x/notes.txt"}, "", "st"}};
  c.Shares = {{"abcdefghjkmnpqrstuvw", "Trip", "read", {{"f1", "pics/beach.jpg"}}, 1, 0}};
  auto words = PrivateWords(c);
  auto has = [&](const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  for (auto w : {"Office Mac", "secretkey", "abcdefghjk9r", "abcdefghjk", "/home/u/ab",
                 "x/notes.txt", "abcdefghjkmnpqrstuvw", "Trip", "pics/beach.jpg", "beach.jpg"}) {
    EXPECT_TRUE(has(w)) << w;
  }
  // A legacy share id is also listed in its migrated form.
  std::string migrated = MigrateRoom("abcdefghjkmnpqrstuvw");
  EXPECT_EQ(migrated.size(), 22u);
  EXPECT_TRUE(has(migrated));
  for (const auto& w : words) EXPECT_GT(w.size(), 2u) << w;
  EXPECT_FALSE(has("ab"));
  EXPECT_FALSE(has("st"));
}

// The data directory is 0700 whether it is made now or was there before with a
// looser mode, both when made directly and when the first configuration is saved.
TEST_F(ConfigTest, DataDirIsOwnerOnly) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_TRUE(MakeDataDir(dir_ + "/new/Veltrane"));
  EXPECT_EQ(mode(dir_ + "/new/Veltrane"), 0700u);

  const std::function<bool(const std::string&)> makers[] = {
      [](const std::string& d) { return MakeDataDir(d).has_value(); },
      [](const std::string& d) { return LoadConfig(d).has_value(); },
  };
  for (size_t i = 0; i < std::size(makers); i++) {
    std::string d = root_ + "/old" + std::to_string(i);
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);  // whatever the umask
    ASSERT_TRUE(makers[i](d)) << i;
    EXPECT_EQ(mode(d), 0700u) << i;
  }
}

TEST(DataDirTest, ProfilesAndOverrides) {
  ::setenv("LOCALAPPDATA", "/tmp/lad", 1);
  struct Case {
    const char* Profile;
    const char* Want;
  } cases[] = {{"test1", "/tmp/lad/Veltrane-test1"},
               {"Test", "/tmp/lad/Veltrane"},
               {"a-b", "/tmp/lad/Veltrane"},
               {"", "/tmp/lad/Veltrane"}};
  for (auto c : cases) {
    ::setenv("VELTRANE_PROFILE", c.Profile, 1);
    EXPECT_EQ(DataDir(), c.Want) << c.Profile;
  }
  ::unsetenv("VELTRANE_PROFILE");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(DataDir(), "/xdg/Veltrane");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DataDir(), "/home/u/.config/Veltrane");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace veltrane::app
