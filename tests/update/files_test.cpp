// Swapping the executable, tidying after it, and the trial that keeps the previous
// executable until the new one answers.
#include "update/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "update/restart.h"
#include "update/trial.h"

namespace veltrane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtupdXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    // Glob's special characters in the folder's name must not disturb Tidy.
    dir_ += "/bin [*?]";
    fs::create_directories(dir_);
    exe_ = dir_ + "/veltrane";
    Write(exe_, "old program");
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }

  static void Write(const std::string& path, const std::string& text, mode_t mode = 0755) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, mode));
  }
  static std::string Read(const std::string& path) {
    auto t = base::ReadFile(path);
    return t ? *t : "<missing>";
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Renames that fail with EACCES for a chosen source, counting every try.
  FileOps Failing(const std::string& from) {
    FileOps ops;
    ops.RetryPause = 0ms;
    ops.RenameFn = [this, from](const std::string& a, const std::string& b) {
      tries_++;
      if (a == from) {
        errno = EACCES;
        return -1;
      }
      return ::rename(a.c_str(), b.c_str());
    };
    return ops;
  }

  std::string dir_, exe_;
  int tries_ = 0;
};

TEST_F(FilesTest, MoveAsideUsesOldOrATimedNameWhenOldStays) {
  auto none = MoveAside(dir_ + "/absent");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  Write(exe_ + ".old", "older program");
  auto aside = MoveAside(exe_);
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, exe_ + ".old");
  EXPECT_EQ(Read(exe_ + ".old"), "old program");
  EXPECT_FALSE(fs::exists(exe_));

  // A ".old" that cannot be removed (a folder with something in it).
  Write(exe_, "old program");
  fs::remove(exe_ + ".old");
  fs::create_directories(exe_ + ".old/busy");
  aside = MoveAside(exe_);
  ASSERT_TRUE(aside);
  ASSERT_TRUE(aside->starts_with(exe_ + ".old-")) << *aside;
  std::string ns = aside->substr(exe_.size() + 5);
  EXPECT_GE(ns.size(), 18u);
  EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << ns;
  EXPECT_EQ(Read(*aside), "old program");
}

TEST_F(FilesTest, MoveAsideGivesUpAfterTwentyTries) {
  auto aside = MoveAside(exe_, Failing(exe_));
  ASSERT_FALSE(aside);
  EXPECT_EQ(aside.error().Sys(), EACCES);
  EXPECT_EQ(tries_, 20);
  EXPECT_EQ(Read(exe_), "old program");
}

TEST_F(FilesTest, ReplaceSwapsOrPutsTheOldExecutableBack) {
  Write(exe_ + ".new", "new program");
  auto failed = Replace(exe_, exe_ + ".new", Failing(exe_ + ".new"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Sys(), EACCES);
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_FALSE(fs::exists(exe_ + ".old"));

  auto aside = Replace(exe_, exe_ + ".new");
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, exe_ + ".old");
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_EQ(Read(exe_ + ".old"), "old program");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
}

TEST_F(FilesTest, TidyRemovesLeftoversButNotAPendingTrialsExecutable) {
  for (auto suffix : {".old", ".new", ".old-1", ".old-17650000000000", ".older", ".refused"}) {
    Write(exe_ + suffix, suffix);
  }
  Write(dir_ + "/other.old", "x");
  ASSERT_TRUE(BeginTrial(exe_, Trial{"0.8.0", "0.7.1", exe_ + ".old-1"}));
  Tidy(exe_);
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"other.old", "veltrane", "veltrane.old-1", "veltrane.older",
                                      "veltrane.refused", "veltrane.trial"}));
  fs::remove(exe_ + ".trial");
  Tidy(exe_);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"other.old", "veltrane", "veltrane.older",
                                                 "veltrane.refused"}));
}

TEST_F(FilesTest, ConfirmingATrialTidiesAndOnlyForItsVersion) {
  Write(exe_ + ".new", "new program");
  auto aside = Replace(exe_, exe_ + ".new");
  ASSERT_TRUE(aside);
  Write(exe_ + ".refused", R"({"version":"0.7.5","previous":"0.7.1","aside":""})");
  ASSERT_TRUE(BeginTrial(exe_, Trial{"0.8.0", "0.7.1", *aside}));
  auto trial = PendingTrial(exe_);
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->Version, "0.8.0");
  EXPECT_EQ(trial->Previous, "0.7.1");
  EXPECT_EQ(trial->Aside, exe_ + ".old");
  EXPECT_EQ(RefusedVersion(exe_), "0.7.5");

  EXPECT_TRUE(ConfirmTrial(exe_, "0.8.0"));
  EXPECT_EQ(Listing(), std::vector<std::string>{"veltrane"});
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_FALSE(ConfirmTrial(exe_, "0.8.0"));

  // The previous version leaves the marker; a marker of yet another version is
  // dropped without taking anything else.
  Write(exe_ + ".old", "kept");
  ASSERT_TRUE(BeginTrial(exe_, Trial{"0.9.0", "0.8.0", exe_ + ".old"}));
  EXPECT_FALSE(ConfirmTrial(exe_, "0.8.0"));
  EXPECT_TRUE(PendingTrial(exe_));
  EXPECT_FALSE(ConfirmTrial(exe_, "0.8.5"));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"veltrane", "veltrane.old"}));
}

TEST_F(FilesTest, GoingBackRestoresThePreviousExecutableAndRefusesTheVersion) {
  Write(exe_ + ".new", "new program");
  auto aside = Replace(exe_, exe_ + ".new");
  ASSERT_TRUE(aside);
  ASSERT_TRUE(BeginTrial(exe_, Trial{"0.8.0", "0.7.1", *aside}));
  auto back = GoBack(exe_);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back);
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_FALSE(PendingTrial(exe_));
  EXPECT_EQ(RefusedVersion(exe_), "0.8.0");
  Tidy(exe_);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"veltrane", "veltrane.refused"}));

  // Once confirmed, there is nothing to go back to.
  back = GoBack(exe_);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  EXPECT_EQ(Read(exe_), "old program");
}

// HandOver with stand-in executables: shell scripts that confirm, fail or hang.
class HandOverTest : public FilesTest {
 protected:
  void SwapIn(const std::string& script) {
    Write(exe_ + ".new", "#!/bin/sh\n" + script + "\n");
    auto aside = Replace(exe_, exe_ + ".new");
    ASSERT_TRUE(aside);
    ASSERT_TRUE(BeginTrial(exe_, Trial{"0.8.0", "0.7.1", *aside}));
  }
};

TEST_F(HandOverTest, ANewExecutableThatConfirmsStays) {
  // It confirms as the program does, then keeps running on its own.
  SwapIn("[ \"$1\" = --service ] || exit 9\nrm \"$0.trial\" \"$0.old\"\nexec sleep 0.2");
  auto st = HandOver(exe_, {"--service"}, 60s);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(Read(exe_).starts_with("#!/bin/sh")) << Read(exe_);
  EXPECT_EQ(RefusedVersion(exe_), "");
}

TEST_F(HandOverTest, ANewExecutableThatFailsIsReplacedByThePreviousOne) {
  SwapIn("exit 3");
  auto st = HandOver(exe_, {"--service"}, 60s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the new version ended with status 3");
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_EQ(RefusedVersion(exe_), "0.8.0");
  EXPECT_FALSE(PendingTrial(exe_));
}

TEST_F(HandOverTest, ANewExecutableThatNeverAnswersIsStoppedAndReplaced) {
  // It records its process id and waits; it must be gone when HandOver returns.
  SwapIn("echo $$ > \"$0.pid\"\nexec sleep 600");
  auto st = HandOver(exe_, {"--service"}, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the new version did not answer within 1 s");
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_EQ(RefusedVersion(exe_), "0.8.0");
  auto pid = base::ReadFile(exe_ + ".pid");
  ASSERT_TRUE(pid);
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

}  // namespace
}  // namespace veltrane::update
