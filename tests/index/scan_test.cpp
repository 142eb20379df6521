#include "index/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pcp/digest.h"

namespace veltrane::index {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scan_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    fs::create_directories(root_);
    folder_ = std::make_shared<Folder>(base_ + "/index.json", "F", "Docs");
    opts_.Root = root_;
    opts_.DeviceID = "DEV";
    opts_.DeviceName = "Office Mac";
    opts_.Settle = milliseconds(0);
    opts_.Clock = [this] { return now_; };
  }
  void TearDown() override {
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base_);
  }

  // Writes content to root/rel with the modification time mtime_ms.
  void Write(const std::string& rel, const std::string& content, int64_t mtimeMs = 1700000000000) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    SetMtime(rel, mtimeMs);
  }
  void SetMtime(const std::string& rel, int64_t mtimeMs) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtimeMs / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (mtimeMs % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  ScanResult Full() {
    ScanResult r = Scan(*folder_, opts_);
    EXPECT_TRUE(r.Status) << r.Status.error().Text();
    return r;
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : folder_->All()) out.push_back(r.Path + (r.Deleted ? " (deleted)" : ""));
    return out;
  }
  static std::string RootOf(const std::string& content) {
    return pcp::Root({pcp::PieceHash(content)}).value();
  }

  std::string base_, root_;
  std::shared_ptr<Folder> folder_;
  ScanOptions opts_;
  int64_t now_ = 1800000000000;
};

TEST_F(ScanTest, SettleZeroRecordsAtOnce) {
  Write("d/a.txt", "abc", 1700000000123);
  ScanResult r = Full();
  EXPECT_EQ(r.Unsettled, 0);
  ASSERT_EQ(r.Changed.size(), 1u);
  const Record& a = r.Changed[0];
  EXPECT_EQ(a.Path, "d/a.txt");
  EXPECT_EQ(a.Size, 3);
  EXPECT_EQ(a.Mtime, 1700000000123);
  EXPECT_EQ(a.LocalMtime, 1700000000123);
  EXPECT_EQ(a.Root, "T4tCwi3TcptRm6b2jS2nzFstYG0F2u1a1RKMwD5sY1g");
  EXPECT_EQ(a.PieceSize, 1 << 20);
  EXPECT_EQ(a.Version, (Version{{"DEV", 1}}));
  EXPECT_EQ(a.By, "Office Mac");
  EXPECT_TRUE(folder_->Incoming().empty());
}

// The piece list a scan computes is handed out, so the file need not be read again
// to serve it; files found unchanged are not hashed and not reported.
TEST_F(ScanTest, HashedFilesReportTheirPieceLists) {
  Write("big.bin", std::string((2 << 20) + 5, 'x'));
  std::vector<std::pair<std::string, size_t>> seen;
  opts_.OnHashed = [&](const std::string& root, const std::vector<std::string>& hashes) {
    seen.emplace_back(root, hashes.size());
  };
  ScanResult r = Full();
  ASSERT_EQ(r.Changed.size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, r.Changed[0].Root);
  EXPECT_EQ(seen[0].second, 3u);
  Full();
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(ScanTest, SettleWaitsForTwoLooksApart) {
  opts_.Settle = milliseconds(500);
  Write("a.txt", "hello");
  ScanResult first = Full();
  EXPECT_EQ(first.Unsettled, 1);
  EXPECT_TRUE(first.Changed.empty());
  EXPECT_EQ(folder_->Incoming(), (std::vector<Incoming>{{"a.txt", 5}}));

  now_ += 300;  // not yet
  EXPECT_EQ(Full().Unsettled, 1);
  EXPECT_FALSE(folder_->Get("a.txt"));

  // A change of the size restarts the wait.
  Write("a.txt", "hello!");
  now_ += 300;
  EXPECT_EQ(Full().Unsettled, 1);
  EXPECT_EQ(folder_->Incoming(), (std::vector<Incoming>{{"a.txt", 6}}));

  now_ += 600;
  ScanResult later = Full();
  EXPECT_EQ(later.Unsettled, 0);
  ASSERT_EQ(later.Changed.size(), 1u);
  EXPECT_EQ(later.Changed[0].Root, RootOf("hello!"));
  EXPECT_TRUE(folder_->Incoming().empty());
}

// A file that has not changed for the settle time is read at its first look, and
// the look that finds it settled takes that hash in; one written within the settle
// time is read only once it has settled, and a change between the looks drops the
// early hash.
TEST_F(ScanTest, QuietFilesAreReadAtTheirFirstLook) {
  opts_.Settle = milliseconds(500);
  Write("quiet.txt", "one", now_ - 600);
  Write("fresh.txt", "uno", now_ - 100);
  Write("changed.txt", "eins", now_ - 600);
  EXPECT_EQ(Full().Unsettled, 3);
  // Other bytes of the same size and time: only a read would see them.
  Write("quiet.txt", "two", now_ - 600);
  Write("fresh.txt", "dos", now_ - 100);
  Write("changed.txt", "zwei", now_ - 550);
  now_ += 600;
  ScanResult r = Full();
  EXPECT_EQ(r.Unsettled, 1);
  EXPECT_EQ(folder_->Get("quiet.txt")->Root, RootOf("one")) << "the first look's hash";
  EXPECT_EQ(folder_->Get("fresh.txt")->Root, RootOf("dos")) << "read once settled";
  EXPECT_FALSE(folder_->Get("changed.txt"));
  now_ += 600;
  EXPECT_EQ(Full().Unsettled, 0);
  EXPECT_EQ(folder_->Get("changed.txt")->Root, RootOf("zwei"));
}

TEST_F(ScanTest, UnchangedFilesAreNotReadAndTimeOnlyChangesStayLocal) {
  Write("a.txt", "one", 1700000000000);
  Full();
  uint64_t seq = folder_->Seq();

  // Same size and time: the file is not read, so even other bytes go unnoticed.
  Write("a.txt", "two", 1700000000000);
  EXPECT_TRUE(Full().Changed.empty());
  EXPECT_EQ(folder_->Get("a.txt")->Root, RootOf("one"));

  // New time, content as recorded ("one"): only LocalMtime follows.
  Write("a.txt", "one", 1700000005000);
  ScanResult r = Full();
  EXPECT_TRUE(r.Changed.empty());
  auto rec = folder_->Get("a.txt");
  EXPECT_EQ(rec->LocalMtime, 1700000005000);
  EXPECT_EQ(rec->Mtime, 1700000000000);
  EXPECT_EQ(rec->Seq, seq);
  EXPECT_EQ(folder_->Seq(), seq);

  // New content: a new record with this device's counter bumped.
  Write("a.txt", "three", 1700000009000);
  r = Full();
  ASSERT_EQ(r.Changed.size(), 1u);
  EXPECT_EQ(r.Changed[0].Version, (Version{{"DEV", 2}}));
  EXPECT_EQ(r.Changed[0].Seq, seq + 1);
}

// A run that ends before saving loses its last records, though other devices may
// hold them already. The next change of such a path, found by a scan, gets a
// counter and a sequence number above the lost ones, never the same again: also
// when the path first went back to its saved content through a run that ended
// saved. While runs end saved, counters count on by one.
TEST_F(ScanTest, AChangeAfterAnUnsavedEndGetsCountersAboveTheLostOnes) {
  struct Case {
    const char* Name;
    bool Remove;    // the change after the end: removing the file, or new content
    bool SavedRun;  // a run that ends saved comes in between
  };
  const Case cases[] = {
      {"edit", false, false},
      {"deletion", true, false},
      {"edit after a saved run", false, true},
  };
  const auto reopen = [this] {
    folder_ = Folder::Open(base_ + "/index.json", "F", "Docs").value();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(base_);
    fs::create_directories(root_);
    folder_ = std::make_shared<Folder>(base_ + "/index.json", "F", "Docs");
    Write("a.txt", "one", 1700000000000);
    Full();
    ASSERT_TRUE(folder_->Save());
    reopen();
    Write("a.txt", "two", 1700000001000);
    ScanResult lost = Full();  // announced, then the run ends
    ASSERT_EQ(lost.Changed.size(), 1u);
    ASSERT_EQ(lost.Changed[0].Version, (Version{{"DEV", 2}})) << "saved runs count by one";

    reopen();
    ASSERT_EQ(folder_->Get("a.txt")->Version, (Version{{"DEV", 1}}));
    if (c.SavedRun) {
      Write("a.txt", "one", 1700000000000);
      EXPECT_TRUE(Full().Changed.empty());
      ASSERT_TRUE(folder_->Save());
      reopen();
    }
    if (c.Remove) {
      fs::remove(fs::path(root_) / "a.txt");
    } else {
      Write("a.txt", "three", 1700000002000);
    }
    ScanResult r = Full();
    ASSERT_EQ(r.Changed.size(), 1u);
    EXPECT_EQ(r.Changed[0].Deleted, c.Remove);
    EXPECT_GT(r.Changed[0].Version.at("DEV"), 2u);
    EXPECT_GT(r.Changed[0].Seq, lost.Changed[0].Seq);
  }
}

TEST_F(ScanTest, DeletionNeedsSettledAbsence) {
  Write("a.txt", "x");
  Write("b.txt", "y");
  Full();
  folder_->Put(
      [&] {
        Entry e = *folder_->Get("a.txt");
        e.Version["OTHER"] = 4;  // a version learnt from another device counts
        return e;
      }(),
      folder_->Get("a.txt")->LocalMtime);

  opts_.Settle = milliseconds(500);
  fs::remove(fs::path(root_) / "a.txt");
  ScanResult r = Full();
  EXPECT_EQ(r.Unsettled, 1);
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_TRUE(folder_->Incoming().empty());  // an absence is not incoming

  now_ += 500;
  r = Full();
  ASSERT_EQ(r.Changed.size(), 1u);
  const Record& t = r.Changed[0];
  EXPECT_EQ(t.Path, "a.txt");
  EXPECT_TRUE(t.Deleted);
  EXPECT_EQ(t.Size, 0);
  EXPECT_EQ(t.Root, "");
  EXPECT_EQ(t.PieceSize, 0);
  EXPECT_EQ(t.LocalMtime, 0);
  EXPECT_EQ(t.Version, (Version{{"DEV", 2}, {"OTHER", 4}}));
  EXPECT_EQ(t.By, "Office Mac");

  // The tombstone stays as it is; a file coming back bumps the tombstone's version.
  now_ += 500;
  EXPECT_TRUE(Full().Changed.empty());
  opts_.Settle = milliseconds(0);
  Write("a.txt", "back");
  r = Full();
  ASSERT_EQ(r.Changed.size(), 1u);
  EXPECT_EQ(r.Changed[0].Version, (Version{{"DEV", 3}, {"OTHER", 4}}));
}

TEST_F(ScanTest, BusyPathIsNeitherDeletedNorUnsettled) {
  Write("a.txt", "x");
  Full();
  fs::remove(fs::path(root_) / "a.txt");
  folder_->SetBusy("a.txt", true);
  ScanResult r = Full();
  EXPECT_EQ(r.Unsettled, 0);
  EXPECT_TRUE(r.Changed.empty());
  EXPECT_FALSE(folder_->Get("a.txt")->Deleted);
  folder_->SetBusy("a.txt", false);
  EXPECT_TRUE(Full().Changed.at(0).Deleted);
}

TEST_F(ScanTest, IgnoredAndReservedNamesAreNeverRecorded) {
  for (const char* rel : {"x.tmp", "Thumbs.db", "d/y.trelmsync-part", ".trelm-sync-trash/t/z",
                          "~$lock.docx", "bad:name", "ok/.hidden"}) {
    Write(rel, "data");
  }
  Full();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"ok/.hidden"}));
}

TEST_F(ScanTest, SendOnlyNeverDeletesAndSkipsHiddenPaths) {
  Write("a.txt", "x");
  Write(".hidden/file", "x");
  Write("dir/.env", "x");
  folder_->SendOnly(true);
  Full();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"a.txt"}));
  // Path scans leave hidden paths out too.
  EXPECT_TRUE(ScanPaths(*folder_, opts_, {".hidden", "dir/.env"}).Changed.empty());

  fs::remove(fs::path(root_) / "a.txt");
  for (int i = 0; i < 3; i++) {
    now_ += 1000;
    EXPECT_TRUE(Full().Changed.empty());
    EXPECT_TRUE(ScanPaths(*folder_, opts_, {"a.txt"}).Changed.empty());
  }
  EXPECT_FALSE(folder_->Get("a.txt")->Deleted);
}

TEST_F(ScanTest, PathScanOfGoneDirectoryTombstonesEverythingBelow) {
  Write("d/a", "1");
  Write("d/sub/b", "2");
  Write("d!x", "3");  // sorts between "d" and "d/": must stay
  Write("e/c", "4");
  Full();
  fs::remove_all(fs::path(root_) / "d");

  opts_.Settle = milliseconds(500);
  EXPECT_EQ(ScanPaths(*folder_, opts_, {"d"}).Unsettled, 2);
  now_ += 500;
  ScanResult r = ScanPaths(*folder_, opts_, {"d"});
  EXPECT_EQ(r.Changed.size(), 2u);
  EXPECT_EQ(Paths(),
            (std::vector<std::string>{"d!x", "d/a (deleted)", "d/sub/b (deleted)", "e/c"}));

  // A path scan of a directory takes in what is below it.
  opts_.Settle = milliseconds(0);
  Write("e/new/f", "5");
  r = ScanPaths(*folder_, opts_, {"e", "../outside", "/abs"});
  ASSERT_EQ(r.Changed.size(), 1u);
  EXPECT_EQ(r.Changed[0].Path, "e/new/f");
}

TEST_F(ScanTest, VanishedRootFailsAndChangesNothing) {
  Write("a.txt", "x");
  Full();
  uint64_t seq = folder_->Seq();
  fs::rename(root_, base_ + "/moved");
  for (int i = 0; i < 2; i++) {
    now_ += 1000;
    ScanResult r = Scan(*folder_, opts_);
    EXPECT_FALSE(r.Status);
    EXPECT_TRUE(r.Vanished);
    EXPECT_TRUE(r.Changed.empty());
    EXPECT_TRUE(ScanPaths(*folder_, opts_, {"a.txt"}).Vanished);
    EXPECT_TRUE(ScanPaths(*folder_, opts_, {"a.txt"}).Changed.empty());
  }
  // A limited folder (which looks only at its paths) holds back the same way.
  folder_->Limit(std::vector<std::string>{"a.txt"});
  for (int i = 0; i < 2; i++) {
    now_ += 1000;
    EXPECT_FALSE(Scan(*folder_, opts_).Status);
  }
  EXPECT_EQ(folder_->Seq(), seq);
  EXPECT_FALSE(folder_->Get("a.txt")->Deleted);
}

// A root that lost the marker scans leave there while the index holds files, and
// that is empty or on another device, is a drive that is gone (its empty mount
// point left behind): no scan records a deletion until the content is back.
TEST_F(ScanTest, RootWithoutItsMarkerIsVanishedWhenEmptyOrElsewhere) {
  const fs::path root(root_), marker = root / std::string(kRootMarker);
  struct Case {
    const char* Name;
    std::function<void()> Change;  // after a first scan recorded a.txt
    bool OtherDevice;              // the scan is told the root was on another device
    bool Vanished;
  };
  auto emptyDir = [&] {
    fs::rename(root, base_ + "/away");
    fs::create_directory(root);
  };
  const Case cases[] = {
      {"emptied mount point", emptyDir, false, true},
      {"only reserved names left",
       [&] {
         emptyDir();
         Write(".trelm-sync-trash/x", "t");
       },
       false, true},
      {"another file system with content",
       [&] {
         emptyDir();
         Write("b.txt", "b");
       },
       true, true},
      {"files deleted, marker kept", [&] { fs::remove(root / "a.txt"); }, false, false},
      {"content without marker on the same device",
       [&] {
         fs::remove(marker);
         Write("b.txt", "b");
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(base_);
    fs::create_directories(root);
    folder_ = std::make_shared<Folder>(base_ + "/index.json", "F", "Docs");
    opts_.RootDev = 0;
    // A fresh folder without files is in place, and its scan leaves the marker.
    ScanResult first = Full();
    EXPECT_FALSE(first.Vanished);
    EXPECT_NE(first.RootDev, 0u);
    EXPECT_TRUE(fs::is_regular_file(marker));
    Write("a.txt", "x");
    Full();
    ASSERT_TRUE(folder_->Get("a.txt"));

    c.Change();
    if (c.OtherDevice) opts_.RootDev = first.RootDev + 1;
    const uint64_t seq = folder_->Seq();
    now_ += 1000;
    ScanResult full = Scan(*folder_, opts_);
    ScanResult paths = ScanPaths(*folder_, opts_, {"a.txt", "b.txt"});
    EXPECT_EQ(full.Vanished, c.Vanished);
    EXPECT_EQ(paths.Vanished, c.Vanished);
    if (c.Vanished) {
      EXPECT_EQ(folder_->Seq(), seq);
      EXPECT_FALSE(folder_->Get("a.txt")->Deleted);
      EXPECT_FALSE(fs::exists(marker)) << "a vanished root is left as it is";
      EXPECT_EQ(full.RootDev, 0u);
    } else {
      EXPECT_TRUE(fs::is_regular_file(marker));
      EXPECT_EQ(full.RootDev, first.RootDev);
    }
    if (!fs::exists(base_ + "/away")) continue;
    // The drive coming back brings its marker: the folder is taken up as it was.
    fs::remove_all(root);
    fs::rename(base_ + "/away", root);
    ScanResult back = Full();
    EXPECT_FALSE(back.Vanished);
    EXPECT_TRUE(back.Changed.empty());
    EXPECT_FALSE(folder_->Get("a.txt")->Deleted);
  }
}

// A file's permission bits are part of what is recorded: a change of them alone is
// a new version (by full and by path scans), without the content read again. A
// record from before modes were kept takes the file's quietly.
TEST_F(ScanTest, PermissionBitsAreRecordedAndTheirChangeIsAVersion) {
  Write("run.sh", "#!/bin/sh");
  Write("notes.txt", "n");
  fs::permissions(fs::path(root_) / "run.sh", fs::perms(0755));
  fs::permissions(fs::path(root_) / "notes.txt", fs::perms(0640));
  Full();
  EXPECT_EQ(folder_->Get("run.sh")->Mode, 0755u);
  EXPECT_EQ(folder_->Get("notes.txt")->Mode, 0640u);

  int hashed = 0;
  opts_.OnHashed = [&](const std::string&, const std::vector<std::string>&) { hashed++; };
  struct Case {
    const char* Path;
    unsigned Mode;
    bool ByPath;
  };
  for (const Case& c : {Case{"run.sh", 0700, false}, Case{"notes.txt", 0600, true}}) {
    SCOPED_TRACE(c.Path);
    const Record before = *folder_->Get(c.Path);
    fs::permissions(fs::path(root_) / c.Path, fs::perms(c.Mode));
    ScanResult r = c.ByPath ? ScanPaths(*folder_, opts_, {c.Path}) : Full();
    ASSERT_EQ(r.Changed.size(), 1u);
    EXPECT_EQ(r.Changed[0].Mode, c.Mode);
    EXPECT_EQ(r.Changed[0].Root, before.Root);
    EXPECT_EQ(r.Changed[0].Version, (Version{{"DEV", 2}}));
    EXPECT_TRUE(Full().Changed.empty());
  }
  EXPECT_EQ(hashed, 0);

  // An index written before modes were kept: the mode is learnt, no version made.
  Entry old = *folder_->Get("run.sh");
  old.Mode = 0;
  folder_->Put(old, folder_->Get("run.sh")->LocalMtime);
  const uint64_t seq = folder_->Seq();
  EXPECT_TRUE(Full().Changed.empty());
  EXPECT_EQ(folder_->Seq(), seq);
  EXPECT_EQ(folder_->Get("run.sh")->Mode, 0700u);
}

// A full scan reports what it found and cannot sync, by reason, with the first few
// paths; names left out on purpose are not reported, and other scans report nothing.
TEST_F(ScanTest, FullScansReportWhatTheyLeaveOut) {
  for (const char* rel : {"a:b.txt", "d/q?.txt", "star*.txt", "dot.", "con.txt", "ok.txt", "x.tmp",
                          ".trelm-sync-trash/t/z", "bad:dir/inner.txt"}) {
    Write(rel, "data");
  }
  const std::string deep = std::string(200, 'l') + "/" + std::string(200, 'm');
  Write(deep + "/f.txt", "deep");
  fs::create_symlink("ok.txt", fs::path(root_) / "link");
  fs::create_directories(fs::path(root_) / "empty/inner");
  fs::create_directories(fs::path(root_) / "full");
  Write("full/f.txt", "f");

  ScanResult r = Full();
  ASSERT_TRUE(r.LeftOut);
  std::map<Skipped::Reason, Skipped> by;
  for (const auto& s : *r.LeftOut) by[s.Why] = s;
  struct Want {
    Skipped::Reason Why;
    int64_t Count;
    std::vector<std::string> First;
  };
  const Want want[] = {
      {Skipped::Reason::kName, 6, {"a:b.txt", "bad:dir/", "con.txt"}},
      {Skipped::Reason::kLong, 1, {deep + "/"}},
      {Skipped::Reason::kLink, 1, {"link"}},
      {Skipped::Reason::kEmptyDir, 1, {"empty/inner/"}},
  };
  EXPECT_EQ(by.size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(static_cast<int>(w.Why));
    EXPECT_EQ(by[w.Why].Count, w.Count);
    EXPECT_EQ(by[w.Why].First, w.First);
  }
  EXPECT_EQ(Paths(), (std::vector<std::string>{"full/f.txt", "ok.txt"}));
  EXPECT_FALSE(ScanPaths(*folder_, opts_, {"a:b.txt"}).LeftOut);

  // Once the names are fixed, nothing is left out.
  for (const char* rel : {"a:b.txt", "d/q?.txt", "star*.txt", "dot.", "con.txt", "link"}) {
    fs::remove(fs::path(root_) / rel);
  }
  fs::remove_all(fs::path(root_) / "bad:dir");
  fs::remove_all(fs::path(root_) / std::string(200, 'l'));
  fs::remove_all(fs::path(root_) / "empty");
  fs::remove_all(fs::path(root_) / "d");
  ScanResult clean = Full();
  ASSERT_TRUE(clean.LeftOut);
  EXPECT_TRUE(clean.LeftOut->empty());
}

TEST_F(ScanTest, SymbolicLinksAreNeverFollowed) {
  fs::create_directories(base_ + "/outside/dir");
  std::ofstream(base_ + "/outside/dir/secret") << "s";
  std::ofstream(base_ + "/outside/file") << "f";
  Write("real/x", "x");
  fs::create_directory_symlink(base_ + "/outside/dir", fs::path(root_) / "linkdir");
  fs::create_symlink(base_ + "/outside/file", fs::path(root_) / "linkfile");
  Full();
  ScanPaths(*folder_, opts_, {"linkdir", "linkdir/secret", "linkfile"});
  EXPECT_EQ(Paths(), (std::vector<std::string>{"real/x"}));

  // A directory replaced by a link to a directory holding the same names: its files
  // are no longer inside the folder.
  fs::rename(fs::path(root_) / "real", base_ + "/outside/real");
  fs::create_directory_symlink(base_ + "/outside/real", fs::path(root_) / "real");
  ScanPaths(*folder_, opts_, {"real/x"});
  EXPECT_TRUE(folder_->Get("real/x")->Deleted);
}

TEST_F(ScanTest, LimitedFolderLooksOnlyAtItsPaths) {
  Write("a", "1");
  Write("b", "2");
  Write("x.tmp", "3");  // chosen explicitly, so not subject to the name rules
  folder_->Limit(std::vector<std::string>{"a", "x.tmp", "missing"});
  Full();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"a", "x.tmp"}));
  fs::remove(fs::path(root_) / "a");
  EXPECT_EQ(Full().Changed.size(), 1u);
  EXPECT_TRUE(folder_->Get("a")->Deleted);
}

TEST_F(ScanTest, UnreadableDirectoryKeepsItsRecords) {
  Write("locked/a", "1");
  Write("open/b", "2");
  Full();
  fs::remove(fs::path(root_) / "open/b");
  fs::permissions(fs::path(root_) / "locked", fs::perms::none);
  // Permissions do not bind root: run the scans in a child process as "nobody".
  fs::permissions(base_, fs::perms::all);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    for (int i = 0; i < 2; i++) {
      now_ += 1000;
      if (!Scan(*folder_, opts_).Status) ::_exit(3);
    }
    bool kept = !folder_->Get("locked/a")->Deleted;  // could not be listed: left alone
    bool gone = folder_->Get("open/b")->Deleted;     // could be listed: really gone
    ::_exit(kept && gone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::permissions(fs::path(root_) / "locked", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrane::index
