#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace veltrane::base {
namespace {

std::string TempDir() {
  std::string tmpl = ::testing::TempDir() + "vtfileXXXXXX";
  return ::mkdtemp(tmpl.data());
}

TEST(File, AtomicWriteReplacesWholeFileWithMode) {
  auto dir = TempDir();
  auto path = JoinPath(dir, "state/x.json");
  ASSERT_TRUE(MkdirAll(std::string(DirName(path))));
  ASSERT_TRUE(WriteFileAtomic(path, "one"));
  // A stale temporary file from a crash is overwritten, not appended to.
  ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "garbage-garbage", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600, true));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = ReadFile(JoinPath(dir, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  std::filesystem::remove_all(dir);
}

TEST(File, PathParts) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(BaseName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(BaseName("c"), "c");
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(DirName("c"), "");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace veltrane::base
