#include "app/folder_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/folder_move.h"
#include "base/file.h"
#include "base/json.h"

namespace veltrane::app {
namespace {

namespace fs = std::filesystem;

// Variables the rules read; each test starts with none of them but HOME.
constexpr const char* kEnv[] = {"HOME",         "XDG_CONFIG_HOME",   "XDG_CACHE_HOME",
                                "LOCALAPPDATA", "APPDATA",           "SystemRoot",
                                "ProgramFiles", "ProgramFiles(x86)", "ProgramData"};

class FolderRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtrulesXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    for (const char* name : kEnv) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    ::setenv("HOME", P("~").c_str(), 1);
    Dir("~");
  }
  void TearDown() override {
    for (const char* name : kEnv) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // "@" at the start (after any blanks) stands for the test's folder, "~" for the
  // home folder in it.
  std::string P(const std::string& s) const {
    size_t at = s.find_first_not_of(' ');
    if (at == std::string::npos) return s;
    std::string blanks = s.substr(0, at), rest = s.substr(at);
    if (rest.starts_with("~")) return blanks + root_ + "/home" + rest.substr(1);
    if (rest.starts_with("@")) return blanks + root_ + rest.substr(1);
    return s;
  }
  void Dir(const std::string& p) const { ASSERT_TRUE(base::MkdirAll(P(p), 0755)); }
  void File(const std::string& p, const std::string& content = "x") const {
    Dir(std::string(base::DirName(P(p))));
    ASSERT_TRUE(base::WriteFileAtomic(P(p), content, 0644));
  }
  void Link(const std::string& target, const std::string& p) const {
    Dir(std::string(base::DirName(P(p))));
    ASSERT_EQ(::symlink(P(target).c_str(), P(p).c_str()), 0) << p;
  }
  FolderConfig Folder(const std::string& name, const std::string& path) const {
    FolderConfig f;
    f.ID = "id-" + name;
    f.Name = name;
    f.Path = P(path);
    return f;
  }

  std::string root_;
  std::map<std::string, std::string> saved_;
};

// The text of a refusal, or "" for success.
std::string Text(const base::Status& st) {
  return st ? "" : st.error().Text();
}

TEST_F(FolderRulesTest, CleanFilePathRemovesWhatDoesNotName) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"./a/", "a"},       {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFilePath(c.In), c.Want) << c.In;
}

TEST_F(FolderRulesTest, PathComparisonsIgnoreCaseAndSeeThroughLinks) {
  Dir("@/real/Sub");
  Link("@/real", "@/link");
  enum Check { kWithin, kOverlaps, kSame };
  struct Case {
    Check Op;
    std::string A, B;
    bool Want;
  } cases[] = {
      {kWithin, "/a", "/a/b", true},
      {kWithin, "/a", "/a", true},
      {kWithin, "/a", "/ab", false},
      {kWithin, "/a/b", "/a", false},
      {kWithin, "/A/b/", "/a/B/c", true},
      {kWithin, "/", "/x", true},
      {kWithin, "/a/./b/../c", "/a/c/d", true},
      {kWithin, "", "/a", false},
      {kWithin, "/a", "", false},
      {kWithin, "@/real", "@/link/Sub", true},
      {kWithin, "@/link", "@/REAL/sub", true},
      // Not there yet: the existing part of the path is resolved.
      {kWithin, "@/real", "@/link/new/deeper", true},
      {kWithin, "@/link/Sub", "@/real", false},
      {kOverlaps, "/a/b", "/a", true},
      {kOverlaps, "/a", "/a/b", true},
      {kOverlaps, "/a/b", "/a/c", false},
      {kOverlaps, "@/real/sub", "@/link", true},
      {kSame, "@/real", "@/REAL/", true},
      {kSame, "@/link", "@/real", true},
      {kSame, "@/link/Sub/..", "@/real", true},
      {kSame, "@/real", "@/real/Sub", false},
      {kSame, "/a/b", "/a/c", false},
  };
  for (const auto& c : cases) {
    std::string a = P(c.A), b = P(c.B);
    bool got = c.Op == kWithin ? Within(a, b) : c.Op == kOverlaps ? Overlaps(a, b) : SamePath(a, b);
    EXPECT_EQ(got, c.Want) << "op " << c.Op << ": " << a << " , " << b;
  }
}

TEST_F(FolderRulesTest, RealPathResolvesTheExistingPart) {
  Dir("@/real/Sub");
  Link("@/real", "@/link");
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"@/link", "@/real"},
      {"@/link/Sub/../Sub/", "@/real/Sub"},
      {"@/link/missing/x", "@/real/missing/x"},
      {"/no-such-top/a/../b", "/no-such-top/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RealPath(P(c.In)), P(c.Want)) << c.In;
}

TEST_F(FolderRulesTest, SystemFoldersFollowTheUsersFolders) {
  struct Case {
    std::string Config, Cache;  // XDG values; "" unset
    std::vector<std::string> Tail;
  } cases[] = {
      {"", "", {"~/.config", "~/.cache", "~/.local", "~/Library"}},
      {"@/cfg/", "@/cache", {"@/cfg", "@/cache", "~/.local", "~/Library"}},
      {"relative", "", {"~/.config", "~/.cache", "~/.local", "~/Library"}},
  };
  for (const auto& c : cases) {
    for (auto [var, value] :
         {std::pair{"XDG_CONFIG_HOME", c.Config}, {"XDG_CACHE_HOME", c.Cache}}) {
      if (value.empty()) {
        ::unsetenv(var);
      } else {
        ::setenv(var, P(value).c_str(), 1);
      }
    }
    std::vector<std::string> got = SystemFolders();
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.front(), "/");
    EXPECT_NE(std::find(got.begin(), got.end(), "/etc"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "/Applications"), got.end());
    std::vector<std::string> want;
    for (const auto& t : c.Tail) want.push_back(P(t));
    EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()), want) << c.Config;
  }
}

constexpr const char kPick[] = "請選一個資料夾";
constexpr const char kSystemPlace[] = "系統資料夾不能用來存放";
constexpr const char kOwnPlace[] = "這是 App 自己的資料夾，不能用來存放";

std::string FolderPlaceConflict(const std::string& name) {
  return "這個位置和同步資料夾「" + name +
         "」重疊：收到的檔案會再被同步出去，一直循環。請選另一個位置";
}

TEST_F(FolderRulesTest, CheckAcceptRootRefusesPlacesThatLoopOrBelongToTheSystem) {
  Link("/etc", "@/etclink");
  File("@/afile");
  ::setenv("ProgramData", P("@/pd").c_str(), 1);
  Config cfg;
  cfg.Room = "room1";
  cfg.AcceptRoot = P("~/Veltrane");
  cfg.Folders = {Folder("Docs", "~/Docs"), Folder("Photos", "~/Veltrane/Photos"),
                 Folder("Rooted", "/Veltrane/x")};
  cfg.RoomFolders["room1"] = {Folder("Current", "~/cur")};
  cfg.RoomFolders["room2"] = {Folder("Other", "@/other/r2")};
  const std::string dataDir = P("@/apps/data");
  std::string otherRoom = "這個位置和另一個房間（room2）的同步資料夾「Other」重疊，請選另一個位置";
  struct Case {
    std::string Typed;
    std::string Want;  // the place, or the refusal
    bool Ok;
  } cases[] = {
      {"", kPick, false},
      {"   ", kPick, false},
      {"rel/dir", kPick, false},
      {"  ~/New/  ", "~/New", true},
      {"~/Veltrane/../Inbox", "~/Inbox", true},
      {"~/Veltrane/Inner", "~/Veltrane/Inner", true},
      {"~/cur/x", "~/cur/x", true},  // the current room's kept list is its own folders
      // The root stands for a folder in it, which a synced folder lies in.
      {"/", FolderPlaceConflict("Rooted"), false},
      {"~", kSystemPlace, false},
      {"~/", kSystemPlace, false},
      {"~/.config/x", kSystemPlace, false},
      {"~/.local", kSystemPlace, false},
      {"@", kSystemPlace, false},  // holds the home folder
      {"/etc/veltrane", kSystemPlace, false},
      {"/usr", kSystemPlace, false},
      {"@/etclink/new", kSystemPlace, false},
      {"@/pd/x", kSystemPlace, false},
      {"~/Docs/in", FolderPlaceConflict("Docs"), false},
      {"~/DOCS", FolderPlaceConflict("Docs"), false},
      {"~/Veltrane/Photos", FolderPlaceConflict("Photos"), false},
      {"~/Veltrane/photos/sub", FolderPlaceConflict("Photos"), false},
      {"@/other", otherRoom, false},
      {"@/other/r2/deeper", otherRoom, false},
      {"@/apps/data/in", kOwnPlace, false},
      {"@/apps", kOwnPlace, false},
  };
  for (const auto& c : cases) {
    auto got = CheckAcceptRoot(P(c.Typed), dataDir, cfg);
    if (c.Ok) {
      ASSERT_TRUE(got) << c.Typed << ": " << got.error().Text();
      EXPECT_EQ(*got, P(c.Want)) << c.Typed;
      EXPECT_TRUE(fs::is_directory(*got)) << c.Typed;
    } else {
      ASSERT_FALSE(got) << c.Typed << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.Want) << c.Typed;
    }
  }
  auto blocked = CheckAcceptRoot(P("@/afile/x"), dataDir, cfg);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Text().starts_with("無法在這裡建立資料夾："))
      << blocked.error().Text();
}

TEST_F(FolderRulesTest, CheckShareableRefusesTheDiskAndSystemFolders) {
  Dir("~/.config");
  Dir("~/.local/share");
  Dir("~/Documents");
  Dir("@/work");
  File("@/afile");
  Link("/", "@/rootlink");
  Link("/etc", "@/etclink");
  const std::string missing = "找不到這個資料夾", disk = "不能同步整個磁碟，請選一個資料夾",
                    system = "系統資料夾不能同步";
  struct Case {
    std::string Path, Want;  // "" for accepted
  } cases[] = {
      {"@/missing", missing},
      {"@/afile", missing},
      {"/", disk},
      {"@/rootlink", disk},
      {"~", system},
      {"~/.config", system},
      {"~/.local/share", system},
      {"@", system},
      {"/etc", system},
      {"/dev", system},
      {"@/etclink", system},
      {"~/Documents", ""},
      {"@/work", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(CheckShareable(P(c.Path))), c.Want) << c.Path;
}

// The administrator's home folder lies in a system folder (/root); the inside of
// a home folder stays its user's to use, the rest of that system folder does not.
TEST_F(FolderRulesTest, AHomeInsideASystemFolderStaysTheUsers) {
  ::setenv("XDG_CONFIG_HOME", P("@/sys").c_str(), 1);
  ::setenv("HOME", P("@/sys/home").c_str(), 1);
  for (auto p : {"@/sys/home/docs", "@/sys/home", "@/sys/other"}) Dir(p);
  Config cfg;
  struct Case {
    std::string Path;
    bool Allowed;
  } cases[] = {{"@/sys/home/docs", true}, {"@/sys/home", false}, {"@/sys/other", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckShareable(P(c.Path)).has_value(), c.Allowed) << c.Path;
    EXPECT_EQ(CheckAcceptRoot(P(c.Path), P("@/data"), cfg).has_value(), c.Allowed) << c.Path;
  }
}

TEST_F(FolderRulesTest, FolderConflictNamesTheFirstCollision) {
  Config cfg;
  cfg.Room = "r1";
  cfg.AcceptRoot = P("@/up/recv");
  cfg.Folders = {Folder("Same", "@/s1"), Folder("C1", "@/c1")};
  cfg.RoomFolders["r1"] = {Folder("Mine", "@/mine")};
  cfg.RoomFolders["r2"] = {Folder("Theirs", "@/theirs")};
  std::vector<FolderConfig> state = {Folder("S1", "@/s1")};
  auto synced = [](const std::string& name) {
    return "這個資料夾和已經在同步的「" + name + "」重疊（同一個資料夾或在彼此裡面），會重複同步";
  };
  std::string recv = "其他電腦同步過來的資料夾放在「" + P("@/up/recv") +
                     "」：不能選它、它裡面或它的上層資料夾，否則收到的檔案會再被同步出去，一直循環";
  std::string theirs = "這個資料夾和另一個房間（r2）的同步資料夾「Theirs」重疊，請選另一個資料夾";
  std::string own = "這是 App 自己的資料夾，不能同步";
  struct Case {
    std::string Path, Want;
  } cases[] = {
      {"@/s1", synced("S1")}, {"@/s1/in", synced("S1")},
      {"@", synced("S1")},    {"@/C1/x", synced("C1")},
      {"@/up/recv", recv},    {"@/up/recv/a", recv},
      {"@/up", recv},         {"@/theirs/x", theirs},
      {"@/data", own},        {"@/data/logs", own},
      {"@/mine", ""},         {"@/free", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(FolderConflict(P(c.Path), state, P("@/data"), cfg)), c.Want) << c.Path;
  }
}

TEST_F(FolderRulesTest, ReceivedFoldersAreThoseWithinThePlace) {
  Config cfg;
  cfg.Folders = {Folder("a", "@/r/a"), Folder("b", "@/x/b"), Folder("c", "@/R/c"),
                 Folder("d", "@/r2/d")};
  struct Case {
    std::string AcceptRoot;
    std::vector<std::string> Want;
  } cases[] = {{"@/r", {"a", "c"}}, {"@/x/", {"b"}}, {"", {}}};
  for (const auto& c : cases) {
    cfg.AcceptRoot = c.AcceptRoot.empty() ? "" : P(c.AcceptRoot);
    std::vector<std::string> got;
    for (const auto& f : ReceivedFolders(cfg)) got.push_back(f.Name);
    EXPECT_EQ(got, c.Want) << c.AcceptRoot;
  }
}

TEST_F(FolderRulesTest, FreePlaceSkipsFullAndTakenPlaces) {
  struct Case {
    std::string Name;
    std::vector<std::string> Full, Empty, Files, Taken;
    std::string Want;
  } cases[] = {
      {"nothing there", {}, {}, {}, {}, "P"},
      {"full", {"P"}, {}, {}, {}, "P (2)"},
      {"full twice", {"P", "P (2)"}, {}, {}, {}, "P (3)"},
      {"empty folder reused", {}, {"P"}, {}, {}, "P"},
      {"a file", {}, {}, {"P"}, {}, "P (2)"},
      {"empty but taken", {}, {"P"}, {}, {"P"}, "P (2)"},
      {"taken by an earlier folder", {"P"}, {"P (2)"}, {}, {"P (2)"}, "P (3)"},
      {"taken in another case", {}, {}, {}, {"p"}, "P (2)"},
      {"a synced folder inside", {}, {}, {}, {"P/sub"}, "P (2)"},
  };
  for (const auto& c : cases) {
    std::string base = "@/" + std::to_string(&c - cases);
    Dir(base);
    for (const auto& f : c.Full) File(base + "/" + f + "/content");
    for (const auto& e : c.Empty) Dir(base + "/" + e);
    for (const auto& f : c.Files) File(base + "/" + f);
    std::vector<std::string> taken;
    for (const auto& t : c.Taken) taken.push_back(P(base + "/" + t));
    EXPECT_EQ(FreePlace(P(base + "/P"), taken), P(base + "/" + c.Want)) << c.Name;
  }
}

// One entry of a sample tree to move.
struct Node {
  enum Kind { kDir, kFile, kLink } Kind;
  std::string Rel;
  std::string Data;  // a file's content or a link's target
  mode_t Mode = 0644;
};

const struct timespec kOldTime = {978307200, 123456789};  // 2001-01-01, with nanoseconds

std::vector<Node> SampleTree() {
  return {
      {Node::kFile, "top.txt", "top"},
      {Node::kFile, "run.sh", "#!/bin/sh\n", 0755},
      {Node::kFile, "secret", "s", 0600},
      {Node::kFile, "big.bin", std::string(600 * 1024, 'b')},
      {Node::kDir, "sub", ""},
      {Node::kDir, "sub/deep", ""},
      {Node::kFile, "sub/deep/note.md", "note", 0640},
      {Node::kLink, "sub/rel-link", "../top.txt"},
      {Node::kLink, "dangling", "nowhere/at/all"},
      {Node::kDir, "empty", ""},
  };
}

void MakeTree(const std::string& dir, const std::vector<Node>& nodes) {
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  for (const Node& n : nodes) {
    std::string p = dir + "/" + n.Rel;
    if (n.Kind == Node::kDir) {
      ASSERT_TRUE(base::MkdirAll(p, 0755));
      continue;
    }
    if (n.Kind == Node::kLink) {
      ASSERT_EQ(::symlink(n.Data.c_str(), p.c_str()), 0);
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(p, n.Data, 0600));
      ASSERT_EQ(::chmod(p.c_str(), n.Mode), 0);
    }
    struct timespec times[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
}

// Every path below dir, relative; links are listed, never followed.
std::set<std::string> Listing(const std::string& dir, const std::string& prefix = "") {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string rel = prefix + e.path().filename().string();
    out.insert(rel);
    if (e.is_directory() && !e.is_symlink()) out.merge(Listing(e.path().string(), rel + "/"));
  }
  return out;
}

// dir holds exactly nodes, with their content, modes and modification times.
void ExpectTree(const std::string& dir, const std::vector<Node>& nodes) {
  std::set<std::string> want;
  for (const Node& n : nodes) {
    want.insert(n.Rel);
    std::string p = dir + "/" + n.Rel;
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (n.Kind == Node::kDir) {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
      continue;
    }
    EXPECT_EQ(st.st_mtim.tv_sec, kOldTime.tv_sec) << p;
    EXPECT_EQ(st.st_mtim.tv_nsec, kOldTime.tv_nsec) << p;
    if (n.Kind == Node::kLink) {
      ASSERT_TRUE(S_ISLNK(st.st_mode)) << p;
      EXPECT_EQ(fs::read_symlink(p).string(), n.Data) << p;
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 0777, n.Mode) << p;
      EXPECT_EQ(base::ReadFile(p).value_or("<unreadable>"), n.Data) << p;
    }
  }
  EXPECT_EQ(Listing(dir), want) << dir;
}

TEST_F(FolderRulesTest, MoveTreeRenamesWithinOneFileSystem) {
  struct Case {
    std::string Name;
    std::vector<std::string> AtTarget;  // what is at the target before the move
    bool Ok;
  } cases[] = {
      {"nothing at the target", {}, true},
      {"an empty folder at the target", {"."}, true},
      {"a full folder at the target", {"keep.txt"}, false},
  };
  for (const auto& c : cases) {
    std::string from = P("@/" + c.Name + "/from"), to = P("@/" + c.Name + "/new/place/to");
    MakeTree(from, SampleTree());
    for (const auto& t : c.AtTarget) {
      t == "." ? Dir(to) : File(to + "/" + t);
    }
    struct stat before {};
    ASSERT_EQ(::stat((from + "/top.txt").c_str(), &before), 0);
    auto st = MoveTree(from, to);
    ASSERT_EQ(st.has_value(), c.Ok) << c.Name << ": " << Text(st);
    if (!c.Ok) {
      ExpectTree(from, SampleTree());
      EXPECT_EQ(Listing(to), std::set<std::string>(c.AtTarget.begin(), c.AtTarget.end()));
      continue;
    }
    EXPECT_FALSE(fs::exists(from)) << c.Name;
    ExpectTree(to, SampleTree());
    struct stat after {};
    ASSERT_EQ(::stat((to + "/top.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.Name << ": renamed, not copied";
  }
}

TEST_F(FolderRulesTest, MoveTreeRefusesAMoveIntoItself) {
  MakeTree(P("@/from"), SampleTree());
  EXPECT_FALSE(MoveTree(P("@/from"), P("@/from/inner/to")));
  ExpectTree(P("@/from"), SampleTree());
}

// Runs body in a forked child, where it may change limits or mounts without
// touching this process; its failed expectations are printed there and make the
// exit status 1. Returns the exit status.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    if (::testing::Test::HasFailure()) code = 1;
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

constexpr int kCannot = 77;  // the child could not set up what it needed

TEST_F(FolderRulesTest, MoveTreeCopiesAcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
  Dir("@/mnt");
  std::string from = P("@/from"), mnt = P("@/mnt");
  int code = InChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return kCannot;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannot;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) return kCannot;
    MakeTree(from, SampleTree());
    std::string to = mnt + "/received/to";
    auto st = MoveTree(from, to);
    EXPECT_TRUE(st) << Text(st);
    EXPECT_FALSE(fs::exists(from));
    ExpectTree(to, SampleTree());
    return 0;
  });
  if (code == kCannot) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  EXPECT_EQ(code, 0);
}

TEST_F(FolderRulesTest, CopyRemovesFromTheSourceOnlyWhatItCopied) {
  using Change = std::function<void(const std::string& from)>;
  auto write = [](const std::string& p, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(std::string(base::DirName(p)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644));
  };
  struct Case {
    std::string Name;
    Change BeforeCopy, AfterCopy;
    std::set<std::string> Stays;  // left in the source; empty: the source is gone
  } cases[] = {
      {"nothing changes", nullptr, nullptr, {}},
      {"a file added in a folder",
       nullptr,
       [&](const std::string& from) { write(from + "/sub/new.txt", "upload"); },
       {"sub", "sub/new.txt"}},
      {"a new folder",
       nullptr,
       [&](const std::string& from) { write(from + "/fresh/dir/x", "x"); },
       {"fresh", "fresh/dir", "fresh/dir/x"}},
      {"a copied file rewritten",
       nullptr,
       [&](const std::string& from) { write(from + "/sub/deep/note.md", "a longer note"); },
       {"sub", "sub/deep", "sub/deep/note.md"}},
      {"a special file",
       [](const std::string& from) { ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0644), 0); },
       nullptr,
       {"pipe"}},
  };
  for (const auto& c : cases) {
    std::string from = P("@/" + c.Name + "/from"), to = P("@/" + c.Name + "/to");
    MakeTree(from, SampleTree());
    if (c.BeforeCopy) c.BeforeCopy(from);
    auto st = internal::MoveByCopy(from, to, [&] {
      if (c.AfterCopy) c.AfterCopy(from);
    });
    ExpectTree(to, SampleTree());
    if (c.Stays.empty()) {
      EXPECT_TRUE(st) << c.Name << ": " << Text(st);
      EXPECT_FALSE(fs::exists(from)) << c.Name;
      continue;
    }
    ASSERT_FALSE(st) << c.Name;
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kLeftBehind)) << c.Name;
    EXPECT_TRUE(st.error().Text().starts_with("left behind: ")) << st.error().Text();
    EXPECT_EQ(Listing(from), c.Stays) << c.Name;
  }
  EXPECT_EQ(base::ReadFile(P("@/a copied file rewritten/from/sub/deep/note.md")).value_or(""),
            "a longer note");
}

TEST_F(FolderRulesTest, FailedCopyRemovesItsHalfAndKeepsTheSource) {
  std::string from = P("@/from"), to = P("@/dest/to");
  MakeTree(from, SampleTree());
  Dir("@/dest");
  // A file size limit below the big file makes the copy fail part way.
  int code = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return kCannot;
    auto st = internal::MoveByCopy(from, to, nullptr);
    if (st) return 2;
    EXPECT_NE(st.error().Text().find("big.bin"), std::string::npos) << st.error().Text();
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_TRUE(fs::is_empty(P("@/dest")));
  ExpectTree(from, SampleTree());
}

TEST_F(FolderRulesTest, ACopyKilledPartWayLeavesNoHalfFolderAndIsRemovedAtTheNextStart) {
  std::string from = P("@/from"), to = P("@/dest/to"), data = P("@/data");
  Dir("@/dest");
  Dir("@/data");
  // Enough files, each flushed on its own, that the copy is still running when
  // the kill comes.
  for (int i = 0; i < 3000; i++) File("@/from/f" + std::to_string(i), std::string(512, 'x'));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)NoteMove(data, to);
    (void)internal::MoveByCopy(from, to, nullptr);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // The kill comes once the copy has begun, wherever it is being made.
  auto begun = [&] {
    for (const auto& place : {to, MoveTempPlace(to)}) {
      std::error_code ec;
      if (fs::is_directory(place, ec) && !fs::is_empty(place, ec)) return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !begun(); i++) ::usleep(1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (!WIFSIGNALED(status)) GTEST_SKIP() << "the copy ended before the kill";

  EXPECT_FALSE(fs::exists(to)) << "half a folder at the target";
  EXPECT_TRUE(fs::exists(MoveTempPlace(to)));
  EXPECT_EQ(RemoveMoveLeftover(data), MoveTempPlace(to));
  EXPECT_TRUE(fs::is_empty(P("@/dest")));
  EXPECT_FALSE(fs::exists(data + "/moving.json"));
  EXPECT_EQ(Listing(from).size(), 3000u) << "the source is untouched";
  EXPECT_EQ(RemoveMoveLeftover(data), std::nullopt) << "nothing noted any more";
}

TEST_F(FolderRulesTest, ALeftoverIsRemovedOnlyWhenNamedAsOne) {
  std::string data = P("@/data");
  struct Case {
    std::string Name, Note, Place;
    bool Removed;
  } cases[] = {
      {"the noted copy", "", "@/dest/.veltrane-move-Photos", true},
      {"a user's folder", "", "@/dest/Photos", false},
      {"a relative place", R"({"temp":".veltrane-move-Photos"})", "", false},
      {"a broken note", "{not json", "", false},
  };
  for (const auto& c : cases) {
    Dir("@/data");
    std::string place = c.Place.empty() ? "" : P(c.Place);
    if (!place.empty()) File(c.Place + "/a.txt", "kept?");
    std::string note = c.Note.empty() ? base::Json{{"temp", place}}.dump() : c.Note;
    ASSERT_TRUE(base::WriteFileAtomic(data + "/moving.json", note));
    auto got = RemoveMoveLeftover(data);
    EXPECT_EQ(got.has_value(), c.Removed) << c.Name;
    if (!place.empty()) {
      EXPECT_EQ(fs::exists(place), !c.Removed) << c.Name;
    }
    EXPECT_FALSE(fs::exists(data + "/moving.json")) << c.Name;
  }
  EXPECT_EQ(MoveTempPlace("/a/b/Photos"), "/a/b/.veltrane-move-Photos");
}

TEST_F(FolderRulesTest, CopyFileTimesNeverReplacesAFile) {
  File("@/a/f", "new");
  File("@/b/f", "old");
  int a = ::open(P("@/a").c_str(), O_RDONLY | O_DIRECTORY);
  int b = ::open(P("@/b").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto st = internal::CopyFileTimes(a, "f", b);
  ::close(a);
  ::close(b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kExists)) << st.error().Text();
  EXPECT_EQ(base::ReadFile(P("@/b/f")).value_or(""), "old");
}

}  // namespace
}  // namespace veltrane::app
