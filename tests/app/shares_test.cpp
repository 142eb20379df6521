// What a share link's engine serves, derived from the link's record.
#include "app/shares.h"

#include <gtest/gtest.h>

#include <optional>

namespace veltrane::app {
namespace {

TEST(ShareFoldersTest, OneEntryPerFolderInFirstSeenOrderLimitedToTheFiles) {
  std::vector<FolderConfig> folders = {
      {"F1", "Docs", "/home/u/Docs", {}, "", ""},
      {"F2", "Photos", "/home/u/Photos", {}, "", ""},
  };
  Share s{"shareid22characterslong", "Trip", "edit", {}, 1, 0};
  s.Files = {{"F2", "a.jpg"}, {"F1", "x/report.pdf"}, {"F2", "b.jpg"}, {"F9", "gone.txt"}};
  auto got = ShareFolders(folders, s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, ShareFolderID(s.ID, "F2"));
  EXPECT_EQ(got[0].Name, "Photos");
  EXPECT_EQ(got[0].Path, "/home/u/Photos");
  EXPECT_EQ(got[0].Only, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(got[0].Access, "edit");
  EXPECT_EQ(got[0].Store, "Photos-F2");
  EXPECT_EQ(got[1].Only, (std::vector<std::string>{"x/report.pdf"}));

  // A single folder carries the link's name; no folder left: nothing to serve.
  s.Files = {{"F1", "x/report.pdf"}};
  EXPECT_EQ(ShareFolders(folders, s)[0].Name, "Trip");
  s.Files = {{"F9", "gone.txt"}};
  EXPECT_TRUE(ShareFolders(folders, s).empty());

  // "sh" and the hex of 10 bytes of SHA-256 of "<share id>/<folder id>".
  EXPECT_EQ(ShareFolderID("shareid22characterslong", "F1"), "sh0ca9386d09a3af3689e3");
}

TEST(ShareFoldersTest, NamesOfLinks) {
  struct Case {
    std::vector<ShareFile> Files;
    std::string Name;
  } cases[] = {
      {{{"F", "dir/合約.pdf"}}, "合約.pdf"},
      {{{"F", "a.txt"}, {"F", "b.txt"}, {"F", "c.txt"}}, "a.txt 等 3 個檔案"},
      {{{"F", std::string(70, 'x')}}, std::string(60, 'x')},
      // Cut by characters, not bytes.
      {{{"F", std::string(20, 'y') +
                  "報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報"
                  "告報告報告報告報告報告報告報告報告報告報告報告報告報告"}},
       std::string(20, 'y') +
           "報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告報告"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareName(c.Files), c.Name) << c.Files[0].Path;
}

TEST(ShareFoldersTest, ANameTakenFromTheFilesFollowsThemAndAGivenOneStays) {
  const ShareFile a{"F", "a.txt"}, b{"F", "d/b.txt"}, c{"G", "c.txt"};
  struct Case {
    const char* What;
    std::vector<ShareFile> Files;
    std::string Name;
    std::vector<ShareFile> Add;
    std::optional<ShareFile> Remove;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"the named file removed", {a, b, c}, "a.txt 等 3 個檔案", {}, a, "b.txt 等 2 個檔案"},
      {"down to one", {a, b}, "a.txt 等 2 個檔案", {}, a, "b.txt"},
      {"another removed", {a, b, c}, "a.txt 等 3 個檔案", {}, c, "a.txt 等 2 個檔案"},
      {"the last one removed", {a}, "a.txt", {}, a, "a.txt"},
      {"a given name", {a, b}, "合約", {}, a, "合約"},
      {"files added", {a}, "a.txt", {b, c}, std::nullopt, "a.txt 等 3 個檔案"},
      {"files added to a given name", {a}, "合約", {b}, std::nullopt, "合約"},
  };
  for (const auto& k : cases) {
    Share s;
    s.Files = k.Files;
    s.Name = k.Name;
    if (!k.Add.empty()) {
      ASSERT_TRUE(AddShareFiles(s, k.Add)) << k.What;
    }
    if (k.Remove) RemoveShareFile(s, k.Remove->FolderID, k.Remove->Path);
    EXPECT_EQ(s.Name, k.Want) << k.What;
  }
}

}  // namespace
}  // namespace veltrane::app
