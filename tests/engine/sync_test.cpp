// Two running engines linked through in-memory peers: their indexes and files
// converge, deletions reach the trash, concurrent changes end in conflict copies
// on both sides, and folder access limits what each side takes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "index/path.h"
#include "index/scan.h"

namespace veltrane::engine::testing {
namespace {

class SyncTest : public ::testing::Test {
 protected:
  void Start(std::string accessA = "", std::string accessB = "") {
    a_ = MustNew(OneFolder(da_, "devA", accessA));
    b_ = MustNew(OneFolder(db_, "devB", accessB));
    ASSERT_TRUE(a_ && b_);
    runA_ = std::make_unique<Running>(a_);
    runB_ = std::make_unique<Running>(b_);
  }
  void Connect() { link_ = std::make_unique<Link>(a_, b_); }
  static std::string In(const TempDir& d, std::string_view rel) {
    return d / ("sync/" + std::string(rel));
  }
  // Waits until the engine's index holds path with a root (or a tombstone).
  static bool Recorded(Engine& e, const std::string& path, bool deleted = false) {
    return WaitFor([&] {
      auto idx = IndexOf(e, "f1");
      auto it = idx.find(path);
      return it != idx.end() && it->second.Deleted == deleted;
    });
  }
  static index::Entry Rec(Engine& e, const std::string& path) { return IndexOf(e, "f1")[path]; }
  // The regular files in a side's trash.
  static std::vector<std::string> TrashedIn(const TempDir& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d / "sync/.trelm-sync-trash", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path().string());
    }
    return out;
  }
  // Gives both sides the same files, recorded with the same version.
  void SeedBoth(const std::vector<std::pair<std::string, int64_t>>& files) {
    for (const TempDir* d : {&da_, &db_}) {
      uint64_t seed = 1;
      for (const auto& [rel, size] : files) {
        WriteRandom(*d / ("sync/" + rel), size, seed++);
        Record(*d / "state", *d / "sync", "f1", rel, {{"devA", 1}});
      }
    }
  }

  TempDir da_, db_;
  std::shared_ptr<Engine> a_, b_;
  std::unique_ptr<Running> runA_, runB_;
  std::unique_ptr<Link> link_;  // last: stops delivering first
};

TEST_F(SyncTest, CreateModifyDeleteAndRenameConverge) {
  for (const char* p : {"same.txt", "gone.txt", "old.txt"}) {
    WriteFile(In(da_, p), std::string("content of ") + p);
    WriteFile(In(db_, p), std::string("content of ") + p);
  }
  Start();
  Connect();
  // Equal content recorded on both sides merges into one version.
  ASSERT_TRUE(WaitFor([&] {
    auto x = Rec(*a_, "old.txt"), y = Rec(*b_, "old.txt");
    return x.Version.size() == 2 && x.Version == y.Version &&
           Rec(*a_, "gone.txt").Version.size() == 2 && Rec(*b_, "gone.txt").Version.size() == 2;
  }));
  EXPECT_TRUE(b_->Transfers().Pending().empty()) << "equal content is never fetched";

  WriteFile(In(da_, "new.txt"), "brand new");
  ASSERT_TRUE(Recorded(*a_, "new.txt"));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "new.txt")) == "brand new"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "new.txt") == Rec(*a_, "new.txt"); }));

  WriteFile(In(da_, "sub/dir/same.txt"), "nested");
  WriteFile(In(da_, "same.txt"), "changed on A");
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "same.txt")) == "changed on A"; }));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "sub/dir/same.txt")) == "nested"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "same.txt") == Rec(*a_, "same.txt"); }));

  fs::remove(In(da_, "gone.txt"));
  fs::rename(In(da_, "old.txt"), In(da_, "renamed.txt"));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "gone.txt").Deleted && Rec(*b_, "old.txt").Deleted; }));
  EXPECT_FALSE(fs::exists(In(db_, "gone.txt")));
  EXPECT_FALSE(fs::exists(In(db_, "old.txt")));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "renamed.txt")) == "content of old.txt"; }));
  ASSERT_TRUE(WaitFor([&] { return b_->Transfers().Pending().empty(); }));
  // The deleted file is in the trash; the renamed one is in the folder only.
  std::vector<std::string> trashed;
  for (auto it = fs::recursive_directory_iterator(In(db_, ".trelm-sync-trash"));
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) trashed.push_back(ReadText(it->path()));
  }
  EXPECT_EQ(trashed, std::vector<std::string>{"content of gone.txt"});
  // A never wants anything back: B's records are the ones A sent.
  EXPECT_TRUE(a_->Transfers().Pending().empty());
  EXPECT_FALSE(fs::exists(In(db_, "new.txt.trelmsync-part")));
}

TEST_F(SyncTest, ARenamedDirectoryTravelsNoPiecesAndLeavesNoCopyInTheTrash) {
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"album/one.bin", 3 * 1048576 + 5}, {"album/two.bin", 300000}, {"album/sub/three.txt", 40}};
  SeedBoth(files);
  Start();
  Connect();
  fs::rename(In(da_, "album"), In(da_, "photos"));
  for (const auto& [rel, size] : files) {
    const std::string moved = "photos" + rel.substr(5);
    ASSERT_TRUE(WaitFor([&] { return SameFile(In(db_, moved), In(da_, moved)); })) << moved;
    ASSERT_TRUE(Recorded(*b_, rel, true)) << rel;
  }
  ASSERT_TRUE(WaitFor([&] { return b_->Transfers().Pending().empty(); }));
  EXPECT_EQ(a_->Status().Served, 0u) << "no piece travels for a rename";
  EXPECT_FALSE(fs::exists(In(db_, "album")));
  EXPECT_EQ(TrashedIn(db_), std::vector<std::string>{});
}

TEST_F(SyncTest, AMoveCostsNoTransferInEitherOrder) {
  // A file deleted first and made again elsewhere later (B restarting in between)
  // comes out of the trash; one copied first and deleted later leaves nothing in it.
  struct Case {
    std::string Name;
    bool DeleteFirst;
  } cases[] = {{"deletion first", true}, {"copy first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    link_.reset();
    runA_.reset();
    runB_.reset();
    a_.reset();
    b_.reset();
    fs::remove_all(da_.Path());
    fs::remove_all(db_.Path());
    SeedBoth({{"x.bin", 2 * 1048576 + 77}});
    const std::string kept = da_ / "x.bin.kept";
    fs::copy_file(In(da_, "x.bin"), kept);
    Start();
    Connect();
    if (c.DeleteFirst) {
      fs::remove(In(da_, "x.bin"));
      ASSERT_TRUE(Recorded(*b_, "x.bin", true));
      ASSERT_EQ(TrashedIn(db_).size(), 1u);
      // B stops and starts again: what its trash holds is known without hashing.
      link_.reset();
      runB_.reset();
      b_ = MustNew(OneFolder(db_, "devB"));
      runB_ = std::make_unique<Running>(b_);
      Connect();
      fs::create_directories(In(da_, "later"));
      fs::rename(kept, In(da_, "later/y.bin"));
    } else {
      fs::create_directories(In(da_, "later"));
      fs::rename(kept, In(da_, "later/y.bin"));
      ASSERT_TRUE(
          WaitFor([&] { return SameFile(In(db_, "later/y.bin"), In(da_, "later/y.bin")); }));
      fs::remove(In(da_, "x.bin"));
      ASSERT_TRUE(Recorded(*b_, "x.bin", true));
    }
    ASSERT_TRUE(WaitFor([&] { return SameFile(In(db_, "later/y.bin"), In(da_, "later/y.bin")); }));
    ASSERT_TRUE(WaitFor([&] { return b_->Transfers().Pending().empty(); }));
    EXPECT_FALSE(fs::exists(In(db_, "x.bin")));
    EXPECT_EQ(a_->Status().Served, 0u);
    EXPECT_EQ(TrashedIn(db_), std::vector<std::string>{});
  }
}

TEST_F(SyncTest, ConcurrentEditsEndInOneConflictCopy) {
  for (const TempDir* d : {&da_, &db_}) {
    Seed(*d / "state", *d / "sync", "f1", "c.txt", "base", {{"devA", 1}});
  }
  Start();
  // Both edit while apart.
  WriteFile(In(da_, "c.txt"), "edit from A");
  WriteFile(In(db_, "c.txt"), "edit from B, longer");
  ASSERT_TRUE(WaitFor([&] { return Rec(*a_, "c.txt").Version == index::Version{{"devA", 2}}; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "c.txt").Version.contains("devB"); }));
  auto ea = Rec(*a_, "c.txt"), eb = Rec(*b_, "c.txt");
  Connect();

  bool aWins = ea.Root > eb.Root;
  auto& winner = aWins ? a_ : b_;
  auto& loser = aWins ? b_ : a_;
  const TempDir& loserDir = aWins ? db_ : da_;
  const auto& lost = aWins ? eb : ea;
  auto copy = index::ConflictPath("c.txt", lost.By, lost.Mtime);
  // The loser keeps its content as the conflict copy and fetches the winner's;
  // the winner keeps its file and fetches the conflict copy.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(In(loserDir, copy)); }));
  EXPECT_EQ(ReadText(In(loserDir, copy)), aWins ? "edit from B, longer" : "edit from A");
  const TempDir& winnerDir = aWins ? da_ : db_;
  const std::string won = aWins ? "edit from A" : "edit from B, longer";
  // Both end with the winner's content at the path and the loser's in the copy.
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(In(winnerDir, copy)) == ReadText(In(loserDir, copy)); }));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(loserDir, "c.txt")) == won; }));
  EXPECT_EQ(ReadText(In(winnerDir, "c.txt")), won);
  ASSERT_TRUE(WaitFor([&] {
    return Rec(*loser, "c.txt").Version == index::Version{{"devA", 2}, {"devB", 1}} &&
           Rec(*winner, copy).Root == lost.Root;
  }));
  EXPECT_EQ(Rec(*loser, "c.txt").Root, (aWins ? ea : eb).Root);
}

TEST_F(SyncTest, AnEditBeatsAConcurrentDeletion) {
  for (const TempDir* d : {&da_, &db_}) {
    Seed(*d / "state", *d / "sync", "f1", "c.txt", "base", {{"devA", 1}});
  }
  Start();
  fs::remove(In(da_, "c.txt"));
  WriteFile(In(db_, "c.txt"), "kept by B");
  ASSERT_TRUE(Recorded(*a_, "c.txt", true));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "c.txt").Version.contains("devB"); }));
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(da_, "c.txt")) == "kept by B"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "c.txt").Version.size() == 2; }));
  EXPECT_FALSE(Rec(*b_, "c.txt").Deleted);
  EXPECT_EQ(ReadText(In(db_, "c.txt")), "kept by B");
  EXPECT_FALSE(fs::exists(In(db_, ".trelm-sync-trash")));
}

TEST_F(SyncTest, FolderAccessLimitsWhatIsTaken) {
  struct Case {
    std::string Access;
    bool Takes;
  } cases[] = {{"send", false}, {"read", false}, {"edit", true}};
  for (const auto& c : cases) {
    link_.reset();
    runA_.reset();
    runB_.reset();
    TempDir x, y;
    a_ = MustNew(OneFolder(x, "devA", c.Access));
    b_ = MustNew(OneFolder(y, "devB"));
    WriteFile(In(x, "from-a.txt"), "a");
    WriteFile(In(y, "from-b.txt"), "b");
    runA_ = std::make_unique<Running>(a_);
    runB_ = std::make_unique<Running>(b_);
    Connect();
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(y, "from-a.txt")) == "a"; })) << c.Access;
    if (c.Takes) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(In(x, "from-b.txt")) == "b"; })) << c.Access;
    } else {
      // B's file was announced (B merged A's index by now, and A B's).
      ASSERT_TRUE(Recorded(*b_, "from-b.txt"));
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(a_->Transfers().Wanted("f1", "from-b.txt")) << c.Access;
      EXPECT_FALSE(IndexOf(*a_, "f1").contains("from-b.txt")) << c.Access;
    }
    link_.reset();
    runA_.reset();
    runB_.reset();
  }
}

// A ends without saving its last changes, after B merged them (its index file is
// put back to what it was before them, as a kill in that moment leaves it). A's
// sequence number may not fall back below what B has merged, nor A's counter of
// a file below the version B holds: a file edited while A was down and one made
// after the restart both reach B. Should A's numbers go back all the same (its
// reservation lost as well), B notices and reads A's whole index: the new file
// still arrives.
TEST_F(SyncTest, ChangesAfterAnUnsavedEndReachAMemberThatMergedTheLostOnes) {
  struct Case {
    const char* Name;
    bool ReservationLost;
  };
  for (const Case& c : {Case{"unsaved end", false}, Case{"reservation lost too", true}}) {
    SCOPED_TRACE(c.Name);
    TempDir x, y;
    a_ = MustNew(OneFolder(x, "devA"));
    b_ = MustNew(OneFolder(y, "devB"));
    runA_ = std::make_unique<Running>(a_);
    runB_ = std::make_unique<Running>(b_);
    Connect();
    const std::string indexFile = x / "state/index-f1.json";
    WriteFile(In(x, "a.txt"), "saved");
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(y, "a.txt")) == "saved"; }));
    ASSERT_TRUE(WaitFor([&] { return ReadText(indexFile).find("a.txt") != std::string::npos; }));
    const std::string saved = ReadText(indexFile);

    // Changes B takes in, more of them than the restart finds again.
    for (const char* text : {"lost one", "lost two", "lost three"}) {
      WriteFile(In(x, "a.txt"), text);
      WriteFile(In(x, "b.txt"), text);
      ASSERT_TRUE(WaitFor(
          [&] { return ReadText(In(y, "a.txt")) == text && ReadText(In(y, "b.txt")) == text; }));
    }
    const auto lost = Rec(*b_, "a.txt");
    link_.reset();
    runA_.reset();
    a_.reset();
    WriteFile(indexFile, saved);
    if (c.ReservationLost) {
      fs::remove(x / "state/index-f1.seq");
    } else {
      WriteFile(In(x, "a.txt"), "edited while A was down");
    }

    a_ = MustNew(OneFolder(x, "devA"));
    ASSERT_TRUE(a_);
    runA_ = std::make_unique<Running>(a_);
    Connect();
    ASSERT_TRUE(Recorded(*a_, "a.txt"));
    WriteFile(In(x, "c.txt"), "made after the restart");
    EXPECT_TRUE(WaitFor([&] { return ReadText(In(y, "c.txt")) == "made after the restart"; }));
    if (!c.ReservationLost) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(In(y, "a.txt")) == "edited while A was down"; }));
      EXPECT_EQ(index::Compare(Rec(*b_, "a.txt").Version, lost.Version), index::kNewer);
    }
    link_.reset();
    runA_.reset();
    runB_.reset();
  }
}

TEST_F(SyncTest, OfferedFoldersAreAcceptedUnderTheAcceptRoot) {
  auto ca = OneFolder(da_, "devA", "", "id1", "N");
  ca.Folders.push_back({"id2", "N", da_ / "sync2", {}, "", ""});
  Config cb;
  cb.DeviceID = "devB";
  cb.DeviceName = "dev-devB";
  cb.StateDir = db_ / "state";
  cb.AcceptRoot = db_ / "accept";
  cb.Settle = 50ms;
  WriteFile(da_ / "sync2/x.txt", "x");
  a_ = MustNew(ca);
  b_ = MustNew(cb);
  runA_ = std::make_unique<Running>(a_);
  runB_ = std::make_unique<Running>(b_);
  Connect();
  ASSERT_TRUE(WaitFor([&] { return b_->Folders().size() == 2; }));
  std::set<std::string> paths;
  for (const auto& f : b_->Folders()) paths.insert(f.Path);
  EXPECT_EQ(paths, (std::set<std::string>{db_ / "accept/N", db_ / "accept/N (2)"}));
  std::string got;
  for (const auto& f : b_->Folders()) {
    if (f.ID == "id2") got = base::JoinPath(f.Path, "x.txt");
  }
  ASSERT_TRUE(WaitFor([&] { return ReadText(got) == "x"; }));
}

// Files arrive with their permission bits, a directory made for a file kept from
// others is kept from them too, and a change of the bits alone reaches the other side.
TEST_F(SyncTest, PermissionBitsArriveAndTheirChangesFollow) {
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000u;
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* Path;
    unsigned Mode;
    unsigned DirMode;  // of the directory made for it on the other side
  };
  const Case cases[] = {
      {"bin/run.sh", 0755, 0755}, {"private/key.txt", 0600, 0700}, {"team/plan.txt", 0640, 0750}};
  for (const auto& c : cases) {
    WriteFile(In(da_, c.Path), c.Path);
    fs::permissions(In(da_, c.Path), fs::perms(c.Mode));
  }
  Start();
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, c.Path)) == c.Path; }));
    EXPECT_EQ(modeOf(In(db_, c.Path)), c.Mode);
    EXPECT_EQ(modeOf(std::string(base::DirName(In(db_, c.Path)))), c.DirMode & ~mask);
  }
  fs::permissions(In(da_, "bin/run.sh"), fs::perms(0700));
  ASSERT_TRUE(WaitFor([&] { return modeOf(In(db_, "bin/run.sh")) == 0700; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b_, "bin/run.sh") == Rec(*a_, "bin/run.sh"); }));
  EXPECT_EQ(Rec(*b_, "bin/run.sh").Mode, 0700u);
  EXPECT_EQ(ReadText(In(db_, "bin/run.sh")), "bin/run.sh");
}

// What keeps a folder from being in step is in its status: the files its scans
// leave out, by reason, and a receiver's disk that is full (as root, on a small
// file system), with the path.
TEST_F(SyncTest, WhatKeepsAFolderOutOfStepIsInItsStatus) {
  WriteFile(In(da_, "a:b.txt"), "x");
  WriteFile(In(da_, "ok.txt"), "ok");
  fs::create_symlink("ok.txt", In(da_, "link"));
  const bool small = ::geteuid() == 0 && [&] {
    fs::create_directories(db_ / "sync");
    return ::mount("tmpfs", (db_ / "sync").c_str(), "tmpfs", 0, "size=64k") == 0;
  }();
  struct Unmount {
    std::string At;
    bool On;
    ~Unmount() {
      if (On) (void)::umount2(At.c_str(), MNT_DETACH);
    }
  } mounted{db_ / "sync", small};
  if (small) WriteRandom(In(da_, "big.bin"), 1 << 20, 7);
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return a_->Status().Folders.at(0).LeftOut.size() == 2; }));
  const std::string json = a_->Status().Json();
  EXPECT_NE(json.find(R"("leftOut":[{"reason":"name","count":1,"names":["a:b.txt"]},)"
                      R"({"reason":"link","count":1,"names":["link"]}])"),
            std::string::npos)
      << json;
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "ok.txt")) == "ok"; }));
  EXPECT_TRUE(b_->Status().Folders.at(0).LeftOut.empty());
  if (!small) GTEST_SKIP() << "a full disk needs root to mount a small file system";
  // A first attempt may find no holder yet; the next comes 10 s later.
  ASSERT_TRUE(WaitFor([&] { return b_->Status().Folders.at(0).DiskFull == "big.bin"; }, 40s));
  EXPECT_NE(b_->Status().Json().find(R"("diskFull":"big.bin")"), std::string::npos);
}

// A folder whose drive goes (its empty mount point left behind) deletes nothing on
// the other side and takes in nothing; once the drive is back, the folder is taken
// up again on its own: what waited arrives and new changes are seen.
TEST_F(SyncTest, AnEmptiedMountPointDeletesNothingAndIsTakenUpWhenBack) {
  for (const char* p : {"a.txt", "d/b.txt"}) WriteFile(In(da_, p), std::string("content of ") + p);
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "d/b.txt")) == "content of d/b.txt"; }));
  auto vanished = [&] { return a_->Status().Folders.at(0).Vanished; };
  EXPECT_FALSE(vanished());

  // The drive goes: an empty directory is left where the folder was.
  fs::rename(da_ / "sync", da_ / "drive");
  fs::create_directory(da_ / "sync");
  ASSERT_TRUE(WaitFor(vanished));
  EXPECT_NE(a_->Status().Json().find("\"vanished\":true"), std::string::npos);
  WriteFile(In(db_, "from-b.txt"), "written on B meanwhile");
  ASSERT_TRUE(WaitFor([&] { return a_->Transfers().Queued("f1", "from-b.txt").has_value(); }));
  for (const char* p : {"a.txt", "d/b.txt"}) {
    EXPECT_FALSE(Rec(*a_, p).Deleted) << p;
    EXPECT_FALSE(Rec(*b_, p).Deleted) << p;
    EXPECT_EQ(ReadText(In(db_, p)), std::string("content of ") + p);
  }
  EXPECT_FALSE(fs::exists(In(db_, ".trelm-sync-trash")));
  EXPECT_TRUE(fs::is_empty(da_ / "sync")) << "nothing is written onto the wrong disk";

  // The drive is back, mounted over the empty directory: another directory than
  // the one the folder was watched in.
  fs::remove(da_ / "sync");
  fs::copy(da_ / "drive", da_ / "sync", fs::copy_options::recursive);
  ASSERT_TRUE(WaitFor([&] { return !vanished(); }));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(da_, "from-b.txt")) == "written on B meanwhile"; }));
  WriteFile(In(da_, "after.txt"), "written once back");
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "after.txt")) == "written once back"; }));
  EXPECT_FALSE(Rec(*b_, "a.txt").Deleted);
}

// The same with real mounts (as root): a file system unmounted under the folder,
// then a drive mounted over the mount point again, which raises no change event
// in the directory it covers; the folder is taken up all the same.
TEST_F(SyncTest, AFolderThatIsAMountPointIsTakenUpWhenMountedAgain) {
  const std::string at = da_ / "sync", drive = da_ / "drive";
  fs::create_directories(at);
  if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting needs root";
  }
  struct Unmount {
    std::string At;
    ~Unmount() { (void)::umount2(At.c_str(), MNT_DETACH); }
  } mounted{at};
  WriteFile(In(da_, "a.txt"), "on the drive");
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "a.txt")) == "on the drive"; }));
  // What the drive holds, the folder's marker included, for mounting it again.
  // Times kept: a mount of the same drive, which the folder finds unchanged.
  fs::create_directories(drive);
  ASSERT_EQ(std::system(("cp -a '" + at + "/.' '" + drive + "'").c_str()), 0);
  ASSERT_TRUE(fs::exists(base::JoinPath(drive, index::kRootMarker)));

  ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_TRUE(WaitFor([&] { return a_->Status().Folders.at(0).Vanished; }));
  EXPECT_FALSE(Rec(*a_, "a.txt").Deleted);
  // The drive stays away longer than the change watcher takes to find its root's
  // path again (the directory the mount covered).
  std::this_thread::sleep_for(3s);

  ASSERT_EQ(::mount(drive.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return !a_->Status().Folders.at(0).Vanished; }));
  WriteFile(In(da_, "after.txt"), "written once mounted again");
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(In(db_, "after.txt")) == "written once mounted again"; }));
  EXPECT_FALSE(Rec(*b_, "a.txt").Deleted);
  EXPECT_EQ(ReadText(In(db_, "a.txt")), "on the drive");
}

// The device a folder's root was on is kept across restarts: a drive that is gone
// when the program starts is not taken for the folder, even when something wrote
// into the directory it leaves (as root, with a real mount).
TEST_F(SyncTest, ADriveGoneWhileStoppedIsNotTakenForTheFolder) {
  const std::string at = da_ / "sync";
  fs::create_directories(at);
  if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting needs root";
  }
  struct Unmount {
    std::string At;
    bool On = true;
    ~Unmount() {
      if (On) (void)::umount2(At.c_str(), MNT_DETACH);
    }
  } mounted{at};
  WriteFile(In(da_, "a.txt"), "on the drive");
  Start();
  ASSERT_TRUE(Recorded(*a_, "a.txt"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(da_ / "state/root-f1"); }));
  runA_.reset();
  runB_.reset();
  a_.reset();

  ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
  mounted.On = false;
  WriteFile(In(da_, "stray.txt"), "written while the drive was gone");
  a_ = MustNew(OneFolder(da_, "devA"));
  ASSERT_TRUE(a_);
  runA_ = std::make_unique<Running>(a_);
  ASSERT_TRUE(WaitFor([&] { return a_->Status().Folders.at(0).Vanished; }));
  EXPECT_FALSE(Rec(*a_, "a.txt").Deleted);
  EXPECT_FALSE(IndexOf(*a_, "f1").contains("stray.txt"));
}

// A pause, of one folder or of the whole program, made while running or read from
// the configuration at the start: changes on either side stay where they are while
// it lasts (the paused side keeps indexing its own), and both travel within
// seconds of resuming.
TEST_F(SyncTest, ChangesWaitOutAPauseAndTravelOnceResumed) {
  struct Case {
    const char* Name;
    bool PauseA;      // A (else B) is the paused side
    bool Whole;       // the whole program (else the folder)
    bool FromConfig;  // paused from the start by the configuration
  };
  const Case cases[] = {
      {"B pauses its folder", false, false, false},
      {"A pauses the whole program", true, true, false},
      {"B starts with its folder paused", false, false, true},
      {"A starts with the whole program paused", true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    link_.reset();
    runA_.reset(), runB_.reset();
    a_.reset(), b_.reset();
    fs::remove_all(da_ / "sync"), fs::remove_all(da_ / "state");
    fs::remove_all(db_ / "sync"), fs::remove_all(db_ / "state");
    WriteFile(In(da_, "before.txt"), "before the pause");
    Config ca = OneFolder(da_, "devA"), cb = OneFolder(db_, "devB");
    Config& paused = tc.PauseA ? ca : cb;
    if (tc.FromConfig) (tc.Whole ? paused.Paused : paused.Folders[0].Paused) = true;
    a_ = MustNew(ca), b_ = MustNew(cb);
    ASSERT_TRUE(a_ && b_);
    runA_ = std::make_unique<Running>(a_), runB_ = std::make_unique<Running>(b_);
    Connect();
    Engine& p = tc.PauseA ? *a_ : *b_;
    if (!tc.FromConfig) {
      ASSERT_TRUE(WaitFor([&] { return ReadText(In(db_, "before.txt")) == "before the pause"; }));
      ASSERT_TRUE(p.Pause(tc.Whole ? "" : "f1", true));
    }
    EXPECT_TRUE(p.Status().Folders.at(0).Paused);
    EXPECT_EQ(p.Paused(), tc.Whole);
    EXPECT_EQ(p.Folders().at(0).Paused, !tc.Whole);

    WriteFile(In(da_, "from-a.txt"), "written on A while paused");
    WriteFile(In(db_, "from-b.txt"), "written on B while paused");
    // Both sides index their own change; neither reaches the other side.
    const int64_t filesA = 2, filesB = tc.FromConfig ? 1 : 2;
    ASSERT_TRUE(WaitFor([&] {
      return a_->Status().Folders.at(0).Files == filesA &&
             b_->Status().Folders.at(0).Files == filesB;
    }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fs::exists(In(db_, "from-a.txt")));
    EXPECT_FALSE(fs::exists(In(da_, "from-b.txt")));
    if (tc.FromConfig) {
      EXPECT_FALSE(fs::exists(In(db_, "before.txt")));
    }
    EXPECT_TRUE(a_->Transfers().Pending().empty() && b_->Transfers().Pending().empty());

    ASSERT_TRUE(p.Pause(tc.Whole ? "" : "f1", false));
    EXPECT_FALSE(p.Status().Folders.at(0).Paused);
    EXPECT_TRUE(WaitFor(
        [&] { return ReadText(In(db_, "from-a.txt")) == "written on A while paused"; }, 10s));
    EXPECT_TRUE(WaitFor(
        [&] { return ReadText(In(da_, "from-b.txt")) == "written on B while paused"; }, 10s));
    // Sent with from-a.txt when A was paused from the start: its download runs beside.
    EXPECT_TRUE(
        WaitFor([&] { return ReadText(In(db_, "before.txt")) == "before the pause"; }, 10s));
  }
}

}  // namespace
}  // namespace veltrane::engine::testing
