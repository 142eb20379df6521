#include "base/safe_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace veltrane::base {
namespace {

namespace fs = std::filesystem;

class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtsafefsXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_ + "/a/b");
    fs::create_directories(base_ + "/outside");
    std::ofstream(root_ + "/a/file") << "x";
    fs::create_directory_symlink(base_ + "/outside", root_ + "/a/link");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string base_, root_;
};

// Both ways in, by the root's path and by an open root, give the same answers.
TEST_F(SafeFs, DirectoriesBeneathTheRootNeverPassALink) {
  struct Case {
    const char* Rel;
    bool Ok;
    ErrorKind Kind;  // when not Ok
    int Sys;         // when not Ok and not 0
  };
  const Case cases[] = {
      {"", true, ErrorKind::kOther, 0},
      {"a/b", true, ErrorKind::kOther, 0},
      {"a/link", false, ErrorKind::kInvalid, 0},
      {"a/link/x", false, ErrorKind::kInvalid, 0},
      {"missing/x", false, ErrorKind::kNotFound, ENOENT},
      {"a/file/x", false, ErrorKind::kOther, ENOTDIR},
      {"a/../a", false, ErrorKind::kInvalid, 0},
  };
  Fd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.Get(), 0);
  for (const auto& c : cases) {
    for (bool byFd : {false, true}) {
      SCOPED_TRACE(std::string(c.Rel) + (byFd ? " by fd" : " by path"));
      auto fd =
          byFd ? OpenDirBeneath(root.Get(), c.Rel, false) : OpenDirBeneath(root_, c.Rel, false);
      ASSERT_EQ(bool(fd), c.Ok) << (fd ? "" : fd.error().Text());
      if (!fd) {
        EXPECT_TRUE(fd.error().Is(c.Kind)) << fd.error().Text();
        if (c.Sys != 0) {
          EXPECT_EQ(fd.error().Sys(), c.Sys);
        }
      } else {
        EXPECT_NE(fd->Get(), root.Get());  // a descriptor of its own
      }
    }
  }
  // With create, the missing part is made; nothing appears beside the link's target.
  ASSERT_TRUE(OpenDirBeneath(root.Get(), "a/new/deep", true));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/new/deep"));
  EXPECT_FALSE(OpenDirBeneath(root_, "a/link/made", true));
  EXPECT_TRUE(fs::is_empty(base_ + "/outside"));
}

TEST(FdTest, ClosesWhatItHoldsOnceAndHandsItOver) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_EQ(a.Get(), -1);
    EXPECT_EQ(b.Get(), p[0]);
    b.Reset(p[1]);
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed by Reset
    int kept = Fd(b.Release()).Release();
    EXPECT_EQ(kept, p[1]);
    EXPECT_EQ(b.Get(), -1);
    b.Reset(kept);
  }
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);  // closed when its holder went
}

}  // namespace
}  // namespace veltrane::base
