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
    a = MustNew(OneFolder(da, "devA", accessA));
    b = MustNew(OneFolder(db, "devB", accessB));
    ASSERT_TRUE(a && b);
    runA = std::make_unique<Running>(a);
    runB = std::make_unique<Running>(b);
  }
  void Connect() { link = std::make_unique<Link>(a, b); }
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
    for (const TempDir* d : {&da, &db}) {
      uint64_t seed = 1;
      for (const auto& [rel, size] : files) {
        WriteRandom(*d / ("sync/" + rel), size, seed++);
        Record(*d / "state", *d / "sync", "f1", rel, {{"devA", 1}});
      }
    }
  }

  TempDir da, db;
  std::shared_ptr<Engine> a, b;
  std::unique_ptr<Running> runA, runB;
  std::unique_ptr<Link> link;  // last: stops delivering first
};

TEST_F(SyncTest, CreateModifyDeleteAndRenameConverge) {
  for (const char* p : {"same.txt", "gone.txt", "old.txt"}) {
    WriteFile(In(da, p), std::string("content of ") + p);
    WriteFile(In(db, p), std::string("content of ") + p);
  }
  Start();
  Connect();
  // Equal content recorded on both sides merges into one version.
  ASSERT_TRUE(WaitFor([&] {
    auto x = Rec(*a, "old.txt"), y = Rec(*b, "old.txt");
    return x.Version.size() == 2 && x.Version == y.Version &&
           Rec(*a, "gone.txt").Version.size() == 2 && Rec(*b, "gone.txt").Version.size() == 2;
  }));
  EXPECT_TRUE(b->Transfers().Pending().empty()) << "equal content is never fetched";

  WriteFile(In(da, "new.txt"), "brand new");
  ASSERT_TRUE(Recorded(*a, "new.txt"));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "new.txt")) == "brand new"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "new.txt") == Rec(*a, "new.txt"); }));

  WriteFile(In(da, "sub/dir/same.txt"), "nested");
  WriteFile(In(da, "same.txt"), "changed on A");
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "same.txt")) == "changed on A"; }));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "sub/dir/same.txt")) == "nested"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "same.txt") == Rec(*a, "same.txt"); }));

  fs::remove(In(da, "gone.txt"));
  fs::rename(In(da, "old.txt"), In(da, "renamed.txt"));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "gone.txt").Deleted && Rec(*b, "old.txt").Deleted; }));
  EXPECT_FALSE(fs::exists(In(db, "gone.txt")));
  EXPECT_FALSE(fs::exists(In(db, "old.txt")));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "renamed.txt")) == "content of old.txt"; }));
  ASSERT_TRUE(WaitFor([&] { return b->Transfers().Pending().empty(); }));
  // The deleted file is in the trash; the renamed one is in the folder only.
  std::vector<std::string> trashed;
  for (auto it = fs::recursive_directory_iterator(In(db, ".trelm-sync-trash"));
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) trashed.push_back(ReadText(it->path()));
  }
  EXPECT_EQ(trashed, std::vector<std::string>{"content of gone.txt"});
  // A never wants anything back: B's records are the ones A sent.
  EXPECT_TRUE(a->Transfers().Pending().empty());
  EXPECT_FALSE(fs::exists(In(db, "new.txt.trelmsync-part")));
}

TEST_F(SyncTest, ARenamedDirectoryTravelsNoPiecesAndLeavesNoCopyInTheTrash) {
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"album/one.bin", 3 * 1048576 + 5}, {"album/two.bin", 300000}, {"album/sub/three.txt", 40}};
  SeedBoth(files);
  Start();
  Connect();
  fs::rename(In(da, "album"), In(da, "photos"));
  for (const auto& [rel, size] : files) {
    const std::string moved = "photos" + rel.substr(5);
    ASSERT_TRUE(WaitFor([&] { return SameFile(In(db, moved), In(da, moved)); })) << moved;
    ASSERT_TRUE(Recorded(*b, rel, true)) << rel;
  }
  ASSERT_TRUE(WaitFor([&] { return b->Transfers().Pending().empty(); }));
  EXPECT_EQ(a->Status().served, 0u) << "no piece travels for a rename";
  EXPECT_FALSE(fs::exists(In(db, "album")));
  EXPECT_EQ(TrashedIn(db), std::vector<std::string>{});
}

TEST_F(SyncTest, AMoveCostsNoTransferInEitherOrder) {
  // A file deleted first and made again elsewhere later (B restarting in between)
  // comes out of the trash; one copied first and deleted later leaves nothing in it.
  struct Case {
    std::string name;
    bool deleteFirst;
  } cases[] = {{"deletion first", true}, {"copy first", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link.reset();
    runA.reset();
    runB.reset();
    a.reset();
    b.reset();
    fs::remove_all(da.path());
    fs::remove_all(db.path());
    SeedBoth({{"x.bin", 2 * 1048576 + 77}});
    const std::string kept = da / "x.bin.kept";
    fs::copy_file(In(da, "x.bin"), kept);
    Start();
    Connect();
    if (c.deleteFirst) {
      fs::remove(In(da, "x.bin"));
      ASSERT_TRUE(Recorded(*b, "x.bin", true));
      ASSERT_EQ(TrashedIn(db).size(), 1u);
      // B stops and starts again: what its trash holds is known without hashing.
      link.reset();
      runB.reset();
      b = MustNew(OneFolder(db, "devB"));
      runB = std::make_unique<Running>(b);
      Connect();
      fs::create_directories(In(da, "later"));
      fs::rename(kept, In(da, "later/y.bin"));
    } else {
      fs::create_directories(In(da, "later"));
      fs::rename(kept, In(da, "later/y.bin"));
      ASSERT_TRUE(WaitFor([&] { return SameFile(In(db, "later/y.bin"), In(da, "later/y.bin")); }));
      fs::remove(In(da, "x.bin"));
      ASSERT_TRUE(Recorded(*b, "x.bin", true));
    }
    ASSERT_TRUE(WaitFor([&] { return SameFile(In(db, "later/y.bin"), In(da, "later/y.bin")); }));
    ASSERT_TRUE(WaitFor([&] { return b->Transfers().Pending().empty(); }));
    EXPECT_FALSE(fs::exists(In(db, "x.bin")));
    EXPECT_EQ(a->Status().served, 0u);
    EXPECT_EQ(TrashedIn(db), std::vector<std::string>{});
  }
}

TEST_F(SyncTest, ConcurrentEditsEndInOneConflictCopy) {
  for (const TempDir* d : {&da, &db}) {
    Seed(*d / "state", *d / "sync", "f1", "c.txt", "base", {{"devA", 1}});
  }
  Start();
  // Both edit while apart.
  WriteFile(In(da, "c.txt"), "edit from A");
  WriteFile(In(db, "c.txt"), "edit from B, longer");
  ASSERT_TRUE(WaitFor([&] { return Rec(*a, "c.txt").Version == index::Version{{"devA", 2}}; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "c.txt").Version.contains("devB"); }));
  auto ea = Rec(*a, "c.txt"), eb = Rec(*b, "c.txt");
  Connect();

  bool aWins = ea.Root > eb.Root;
  auto& winner = aWins ? a : b;
  auto& loser = aWins ? b : a;
  const TempDir& loserDir = aWins ? db : da;
  const auto& lost = aWins ? eb : ea;
  auto copy = index::ConflictPath("c.txt", lost.By, lost.Mtime);
  // The loser keeps its content as the conflict copy and fetches the winner's;
  // the winner keeps its file and fetches the conflict copy.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(In(loserDir, copy)); }));
  EXPECT_EQ(ReadText(In(loserDir, copy)), aWins ? "edit from B, longer" : "edit from A");
  const TempDir& winnerDir = aWins ? da : db;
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
  for (const TempDir* d : {&da, &db}) {
    Seed(*d / "state", *d / "sync", "f1", "c.txt", "base", {{"devA", 1}});
  }
  Start();
  fs::remove(In(da, "c.txt"));
  WriteFile(In(db, "c.txt"), "kept by B");
  ASSERT_TRUE(Recorded(*a, "c.txt", true));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "c.txt").Version.contains("devB"); }));
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(da, "c.txt")) == "kept by B"; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "c.txt").Version.size() == 2; }));
  EXPECT_FALSE(Rec(*b, "c.txt").Deleted);
  EXPECT_EQ(ReadText(In(db, "c.txt")), "kept by B");
  EXPECT_FALSE(fs::exists(In(db, ".trelm-sync-trash")));
}

TEST_F(SyncTest, FolderAccessLimitsWhatIsTaken) {
  struct Case {
    std::string access;
    bool takes;
  } cases[] = {{"send", false}, {"read", false}, {"edit", true}};
  for (const auto& c : cases) {
    link.reset();
    runA.reset();
    runB.reset();
    TempDir x, y;
    a = MustNew(OneFolder(x, "devA", c.access));
    b = MustNew(OneFolder(y, "devB"));
    WriteFile(In(x, "from-a.txt"), "a");
    WriteFile(In(y, "from-b.txt"), "b");
    runA = std::make_unique<Running>(a);
    runB = std::make_unique<Running>(b);
    Connect();
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(y, "from-a.txt")) == "a"; })) << c.access;
    if (c.takes) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(In(x, "from-b.txt")) == "b"; })) << c.access;
    } else {
      // B's file was announced (B merged A's index by now, and A B's).
      ASSERT_TRUE(Recorded(*b, "from-b.txt"));
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(a->Transfers().Wanted("f1", "from-b.txt")) << c.access;
      EXPECT_FALSE(IndexOf(*a, "f1").contains("from-b.txt")) << c.access;
    }
    link.reset();
    runA.reset();
    runB.reset();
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
    const char* name;
    bool reservationLost;
  };
  for (const Case& c : {Case{"unsaved end", false}, Case{"reservation lost too", true}}) {
    SCOPED_TRACE(c.name);
    TempDir x, y;
    a = MustNew(OneFolder(x, "devA"));
    b = MustNew(OneFolder(y, "devB"));
    runA = std::make_unique<Running>(a);
    runB = std::make_unique<Running>(b);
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
    const auto lost = Rec(*b, "a.txt");
    link.reset();
    runA.reset();
    a.reset();
    WriteFile(indexFile, saved);
    if (c.reservationLost) {
      fs::remove(x / "state/index-f1.seq");
    } else {
      WriteFile(In(x, "a.txt"), "edited while A was down");
    }

    a = MustNew(OneFolder(x, "devA"));
    ASSERT_TRUE(a);
    runA = std::make_unique<Running>(a);
    Connect();
    ASSERT_TRUE(Recorded(*a, "a.txt"));
    WriteFile(In(x, "c.txt"), "made after the restart");
    EXPECT_TRUE(WaitFor([&] { return ReadText(In(y, "c.txt")) == "made after the restart"; }));
    if (!c.reservationLost) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(In(y, "a.txt")) == "edited while A was down"; }));
      EXPECT_EQ(index::Compare(Rec(*b, "a.txt").Version, lost.Version), index::kNewer);
    }
    link.reset();
    runA.reset();
    runB.reset();
  }
}

TEST_F(SyncTest, OfferedFoldersAreAcceptedUnderTheAcceptRoot) {
  auto ca = OneFolder(da, "devA", "", "id1", "N");
  ca.Folders.push_back({"id2", "N", da / "sync2", {}, "", ""});
  Config cb;
  cb.DeviceID = "devB";
  cb.DeviceName = "dev-devB";
  cb.StateDir = db / "state";
  cb.AcceptRoot = db / "accept";
  cb.Settle = 50ms;
  WriteFile(da / "sync2/x.txt", "x");
  a = MustNew(ca);
  b = MustNew(cb);
  runA = std::make_unique<Running>(a);
  runB = std::make_unique<Running>(b);
  Connect();
  ASSERT_TRUE(WaitFor([&] { return b->Folders().size() == 2; }));
  std::set<std::string> paths;
  for (const auto& f : b->Folders()) paths.insert(f.Path);
  EXPECT_EQ(paths, (std::set<std::string>{db / "accept/N", db / "accept/N (2)"}));
  std::string got;
  for (const auto& f : b->Folders()) {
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
    const char* path;
    unsigned mode;
    unsigned dirMode;  // of the directory made for it on the other side
  };
  const Case cases[] = {
      {"bin/run.sh", 0755, 0755}, {"private/key.txt", 0600, 0700}, {"team/plan.txt", 0640, 0750}};
  for (const auto& c : cases) {
    WriteFile(In(da, c.path), c.path);
    fs::permissions(In(da, c.path), fs::perms(c.mode));
  }
  Start();
  Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, c.path)) == c.path; }));
    EXPECT_EQ(modeOf(In(db, c.path)), c.mode);
    EXPECT_EQ(modeOf(std::string(base::DirName(In(db, c.path)))), c.dirMode & ~mask);
  }
  fs::permissions(In(da, "bin/run.sh"), fs::perms(0700));
  ASSERT_TRUE(WaitFor([&] { return modeOf(In(db, "bin/run.sh")) == 0700; }));
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "bin/run.sh") == Rec(*a, "bin/run.sh"); }));
  EXPECT_EQ(Rec(*b, "bin/run.sh").Mode, 0700u);
  EXPECT_EQ(ReadText(In(db, "bin/run.sh")), "bin/run.sh");
}

// What keeps a folder from being in step is in its status: the files its scans
// leave out, by reason, and a receiver's disk that is full (as root, on a small
// file system), with the path.
TEST_F(SyncTest, WhatKeepsAFolderOutOfStepIsInItsStatus) {
  WriteFile(In(da, "a:b.txt"), "x");
  WriteFile(In(da, "ok.txt"), "ok");
  fs::create_symlink("ok.txt", In(da, "link"));
  const bool small = ::geteuid() == 0 && [&] {
    fs::create_directories(db / "sync");
    return ::mount("tmpfs", (db / "sync").c_str(), "tmpfs", 0, "size=64k") == 0;
  }();
  struct Unmount {
    std::string at;
    bool on;
    ~Unmount() {
      if (on) (void)::umount2(at.c_str(), MNT_DETACH);
    }
  } mounted{db / "sync", small};
  if (small) WriteRandom(In(da, "big.bin"), 1 << 20, 7);
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return a->Status().folders.at(0).leftOut.size() == 2; }));
  const std::string json = a->Status().Json();
  EXPECT_NE(json.find(R"("leftOut":[{"reason":"name","count":1,"names":["a:b.txt"]},)"
                      R"({"reason":"link","count":1,"names":["link"]}])"),
            std::string::npos)
      << json;
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "ok.txt")) == "ok"; }));
  EXPECT_TRUE(b->Status().folders.at(0).leftOut.empty());
  if (!small) GTEST_SKIP() << "a full disk needs root to mount a small file system";
  // A first attempt may find no holder yet; the next comes 10 s later.
  ASSERT_TRUE(WaitFor([&] { return b->Status().folders.at(0).diskFull == "big.bin"; }, 40s));
  EXPECT_NE(b->Status().Json().find(R"("diskFull":"big.bin")"), std::string::npos);
}

// A folder whose drive goes (its empty mount point left behind) deletes nothing on
// the other side and takes in nothing; once the drive is back, the folder is taken
// up again on its own: what waited arrives and new changes are seen.
TEST_F(SyncTest, AnEmptiedMountPointDeletesNothingAndIsTakenUpWhenBack) {
  for (const char* p : {"a.txt", "d/b.txt"}) WriteFile(In(da, p), std::string("content of ") + p);
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "d/b.txt")) == "content of d/b.txt"; }));
  auto vanished = [&] { return a->Status().folders.at(0).vanished; };
  EXPECT_FALSE(vanished());

  // The drive goes: an empty directory is left where the folder was.
  fs::rename(da / "sync", da / "drive");
  fs::create_directory(da / "sync");
  ASSERT_TRUE(WaitFor(vanished));
  EXPECT_NE(a->Status().Json().find("\"vanished\":true"), std::string::npos);
  WriteFile(In(db, "from-b.txt"), "written on B meanwhile");
  ASSERT_TRUE(WaitFor([&] { return a->Transfers().Queued("f1", "from-b.txt").has_value(); }));
  for (const char* p : {"a.txt", "d/b.txt"}) {
    EXPECT_FALSE(Rec(*a, p).Deleted) << p;
    EXPECT_FALSE(Rec(*b, p).Deleted) << p;
    EXPECT_EQ(ReadText(In(db, p)), std::string("content of ") + p);
  }
  EXPECT_FALSE(fs::exists(In(db, ".trelm-sync-trash")));
  EXPECT_TRUE(fs::is_empty(da / "sync")) << "nothing is written onto the wrong disk";

  // The drive is back, mounted over the empty directory: another directory than
  // the one the folder was watched in.
  fs::remove(da / "sync");
  fs::copy(da / "drive", da / "sync", fs::copy_options::recursive);
  ASSERT_TRUE(WaitFor([&] { return !vanished(); }));
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(da, "from-b.txt")) == "written on B meanwhile"; }));
  WriteFile(In(da, "after.txt"), "written once back");
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "after.txt")) == "written once back"; }));
  EXPECT_FALSE(Rec(*b, "a.txt").Deleted);
}

// The same with real mounts (as root): a file system unmounted under the folder,
// then a drive mounted over the mount point again, which raises no change event
// in the directory it covers; the folder is taken up all the same.
TEST_F(SyncTest, AFolderThatIsAMountPointIsTakenUpWhenMountedAgain) {
  const std::string at = da / "sync", drive = da / "drive";
  fs::create_directories(at);
  if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting needs root";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
  } mounted{at};
  WriteFile(In(da, "a.txt"), "on the drive");
  Start();
  Connect();
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(db, "a.txt")) == "on the drive"; }));
  // What the drive holds, the folder's marker included, for mounting it again.
  // Times kept: a mount of the same drive, which the folder finds unchanged.
  fs::create_directories(drive);
  ASSERT_EQ(std::system(("cp -a '" + at + "/.' '" + drive + "'").c_str()), 0);
  ASSERT_TRUE(fs::exists(base::JoinPath(drive, index::kRootMarker)));

  ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_TRUE(WaitFor([&] { return a->Status().folders.at(0).vanished; }));
  EXPECT_FALSE(Rec(*a, "a.txt").Deleted);
  // The drive stays away longer than the change watcher takes to find its root's
  // path again (the directory the mount covered).
  std::this_thread::sleep_for(3s);

  ASSERT_EQ(::mount(drive.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return !a->Status().folders.at(0).vanished; }));
  WriteFile(In(da, "after.txt"), "written once mounted again");
  ASSERT_TRUE(
      WaitFor([&] { return ReadText(In(db, "after.txt")) == "written once mounted again"; }));
  EXPECT_FALSE(Rec(*b, "a.txt").Deleted);
  EXPECT_EQ(ReadText(In(db, "a.txt")), "on the drive");
}

// The device a folder's root was on is kept across restarts: a drive that is gone
// when the program starts is not taken for the folder, even when something wrote
// into the directory it leaves (as root, with a real mount).
TEST_F(SyncTest, ADriveGoneWhileStoppedIsNotTakenForTheFolder) {
  const std::string at = da / "sync";
  fs::create_directories(at);
  if (::geteuid() != 0 || ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "mounting needs root";
  }
  struct Unmount {
    std::string at;
    bool on = true;
    ~Unmount() {
      if (on) (void)::umount2(at.c_str(), MNT_DETACH);
    }
  } mounted{at};
  WriteFile(In(da, "a.txt"), "on the drive");
  Start();
  ASSERT_TRUE(Recorded(*a, "a.txt"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(da / "state/root-f1"); }));
  runA.reset();
  runB.reset();
  a.reset();

  ASSERT_EQ(::umount2(at.c_str(), 0), 0) << std::strerror(errno);
  mounted.on = false;
  WriteFile(In(da, "stray.txt"), "written while the drive was gone");
  a = MustNew(OneFolder(da, "devA"));
  ASSERT_TRUE(a);
  runA = std::make_unique<Running>(a);
  ASSERT_TRUE(WaitFor([&] { return a->Status().folders.at(0).vanished; }));
  EXPECT_FALSE(Rec(*a, "a.txt").Deleted);
  EXPECT_FALSE(IndexOf(*a, "f1").contains("stray.txt"));
}

}  // namespace
}  // namespace veltrane::engine::testing
