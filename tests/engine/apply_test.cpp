// Applying remote entries to one engine: access gates, conflicts, deletions into
// the trash, and files that changed locally or sit behind a symbolic link.
#include <gtest/gtest.h>

#include "harness.h"
#include "index/path.h"

namespace veltrane::engine::testing {
namespace {

class ApplyTest : public ::testing::Test {
 protected:
  Config Cfg(std::string access = "") {
    auto c = OneFolder(dir_, "devA", access);
    // Long enough that the scanner records no edit made during a test.
    c.Settle = 3s;
    c.Logger = base::Logger(log_);
    return c;
  }
  void Start(Config c) {
    e_ = MustNew(std::move(c));
    ASSERT_TRUE(e_);
    run_ = std::make_unique<Running>(e_);
    e_->OnPeerReady(peer_);
    Control(FoldersMsg("devR", {"f1"}));
  }
  void Control(std::string_view msg) { e_->OnControl(peer_, TypeOf(msg), msg); }
  void Send(const std::vector<index::Entry>& entries) { Control(IndexPage("f1", entries)); }
  void SeedFile(const std::string& rel, std::string_view content,
                index::Version v = {{"devA", 1}}) {
    Seed(dir_ / "state", dir_ / "sync", "f1", rel, content, std::move(v));
  }
  std::string Sync(std::string_view rel) { return dir_ / ("sync/" + std::string(rel)); }
  bool Idle() { return e_->Transfers().Pending().empty(); }

  TempDir dir_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingPeer> peer_ = std::make_shared<RecordingPeer>("r");
  std::shared_ptr<Engine> e_;
  std::unique_ptr<Running> run_;  // after e: stops first
};

TEST_F(ApplyTest, AccessDecidesWhatIsTaken) {
  struct Case {
    std::string Access;
    std::vector<std::string> Only;
    std::set<std::string> Queued;
    bool Tombstone;
  } cases[] = {
      {"", {}, {"keep.txt", "x.txt"}, true},
      {"read", {}, {}, false},
      {"send", {}, {}, false},
      {"edit", {"keep.txt"}, {"keep.txt"}, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto cfg = OneFolder(d, "devA", c.Access);
    cfg.Folders[0].Only = c.Only;
    auto eng = MustNew(cfg);
    auto p = std::make_shared<RecordingPeer>("r");
    eng->OnPeerReady(p);
    eng->OnControl(p, "sync-folders", FoldersMsg("devR", {"f1"}));
    eng->OnControl(
        p, "sync-index",
        IndexPage("f1", {MakeEntry("keep.txt", {{"devR", 1}}), MakeEntry("x.txt", {{"devR", 1}}),
                         MakeDeletion("gone.txt", {{"devR", 1}})}));
    std::set<std::string> queued;
    for (const auto& [id, paths] : eng->Transfers().Pending())
      queued.insert(paths.begin(), paths.end());
    EXPECT_EQ(queued, c.Queued) << "access " << c.Access;
    EXPECT_EQ(IndexOf(*eng, "f1").contains("gone.txt"), c.Tombstone) << "access " << c.Access;
  }
}

TEST_F(ApplyTest, RemoteDeletionsGoIntoTheTrash) {
  SeedFile("d/e/a.txt", "aaa");
  SeedFile("top.txt", "top");
  Start(Cfg());
  Send({MakeDeletion("d/e/a.txt", {{"devA", 1}, {"devR", 1}}),
        MakeDeletion("top.txt", {{"devA", 1}, {"devR", 1}})});
  ASSERT_TRUE(WaitFor([&] {
    auto idx = IndexOf(*e_, "f1");
    return idx["d/e/a.txt"].Deleted && idx["top.txt"].Deleted;
  }));
  EXPECT_FALSE(fs::exists(Sync("d"))) << "emptied parents are removed";
  EXPECT_TRUE(fs::is_directory(Sync("")));
  std::vector<fs::path> stamps;
  for (const auto& ent : fs::directory_iterator(Sync(".trelm-sync-trash")))
    stamps.push_back(ent.path());
  ASSERT_FALSE(stamps.empty());
  // "YYYYMMDD-HHMMSS"
  auto isStamp = [](const std::string& n) {
    if (n.size() != 15 || n[8] != '-') return false;
    for (size_t i = 0; i < n.size(); i++) {
      if (i != 8 && !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    }
    return true;
  };
  for (const auto& s : stamps) EXPECT_TRUE(isStamp(s.filename().string())) << s;
  auto find = [&](const std::string& rel) {
    for (const auto& s : stamps) {
      if (fs::exists(s / rel)) return ReadText(s / rel);
    }
    return std::string("<missing>");
  };
  EXPECT_EQ(find("d/e/a.txt"), "aaa");
  EXPECT_EQ(find("top.txt"), "top");
  EXPECT_EQ(IndexOf(*e_, "f1").size(), 2u) << "the trash is never indexed";
}

TEST_F(ApplyTest, LocalChangesAreNeverTrashed) {
  // A newer local version, and an edit on disk that the scanner has not recorded.
  SeedFile("newer.txt", "newer", {{"devA", 2}});
  SeedFile("edited.txt", "old");
  WriteFile(Sync("edited.txt"), "edited, not scanned yet");
  Start(Cfg());
  Send({MakeDeletion("newer.txt", {{"devA", 1}, {"devR", 1}}),
        MakeDeletion("edited.txt", {{"devA", 1}, {"devR", 1}})});
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  EXPECT_EQ(ReadText(Sync("newer.txt")), "newer");
  EXPECT_EQ(ReadText(Sync("edited.txt")), "edited, not scanned yet");
  EXPECT_FALSE(fs::exists(Sync(".trelm-sync-trash")));
  auto idx = IndexOf(*e_, "f1");
  EXPECT_FALSE(idx["newer.txt"].Deleted);
  EXPECT_EQ(idx["newer.txt"].Version, (index::Version{{"devA", 2}, {"devR", 1}}));
  EXPECT_FALSE(idx["edited.txt"].Deleted);
}

TEST_F(ApplyTest, ADeletionOvertakenByALocalEditIsDecidedAgain) {
  // The deletion's first attempt fails (the trash cannot be made); before it runs
  // again, a local edit is recorded, concurrent with the deletion.
  SeedFile("a.txt", "before");
  WriteFile(Sync(".trelm-sync-trash"), "not a directory");
  auto c = Cfg();
  c.Settle = 200ms;
  Start(c);
  Send({MakeDeletion("a.txt", {{"devA", 1}, {"devR", 1}})});
  ASSERT_TRUE(WaitFor([&] { return log_->Has("fetch failed, will retry", "a.txt"); }))
      << log_->Text();
  WriteFile(Sync("a.txt"), "edited here");
  ASSERT_TRUE(WaitFor([&] {
    auto v = IndexOf(*e_, "f1")["a.txt"].Version;
    return v.contains("devA") && v["devA"] == 2;
  }));
  fs::remove(Sync(".trelm-sync-trash"));
  // The job ends before the entry is decided again, so the queue is empty a moment
  // before the record is merged: wait for the record itself.
  const index::Version merged{{"devA", 2}, {"devR", 1}};
  WaitFor([&] { return Idle() && IndexOf(*e_, "f1")["a.txt"].Version == merged; });
  EXPECT_EQ(ReadText(Sync("a.txt")), "edited here");
  auto rec = IndexOf(*e_, "f1")["a.txt"];
  EXPECT_FALSE(rec.Deleted);
  // The edit survives with the merged version, so the deleting side fetches it.
  EXPECT_EQ(rec.Version, merged);
}

TEST_F(ApplyTest, StatusCountsWhatIsStillToDownload) {
  // Nobody serves these yet: they stay wanted, and the status says how much.
  Start(Cfg());
  Send({MakeEntry("a.bin", {{"devR", 1}}, 'A', 1000), MakeEntry("b.bin", {{"devR", 1}}, 'B', 2500),
        MakeDeletion("gone.txt", {{"devR", 1}})});
  ASSERT_TRUE(WaitFor([&] { return e_->Status().Folders[0].NeedFiles == 2; }));
  auto f = e_->Status().Folders[0];
  EXPECT_EQ(f.NeedBytes, 3500);
  EXPECT_EQ(f.Rate, 0);
  auto json = base::ParseJson(e_->Status().Json());
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["folders"][0]["needBytes"], 3500);
}

TEST_F(ApplyTest, StatusSaysWhyADownloadKeepsFailing) {
  // A file here stands where sub/a.bin needs a directory: the status says why that
  // download fails (b.bin, still on its way, is no error), and the error goes with
  // the job, here when the other device deletes the file.
  SeedFile("sub", "a file in the way");
  Start(Cfg());
  Send({MakeEntry("b.bin", {{"devR", 1}}, 'B', 500),
        MakeEntry("sub/a.bin", {{"devR", 1}}, 'A', 1000)});
  ASSERT_TRUE(WaitFor([&] { return !e_->Status().Folders[0].Error.empty(); })) << log_->Text();
  const std::string err = e_->Status().Folders[0].Error;
  EXPECT_TRUE(err.starts_with("sub/a.bin: ")) << err;
  // The status takes the error before the job logs it.
  EXPECT_TRUE(WaitFor([&] { return log_->Has("fetch failed, will retry", err.substr(11)); }))
      << err << "\n"
      << log_->Text();
  auto json = base::ParseJson(e_->Status().Json());
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["folders"][0]["error"], err);

  Send({MakeDeletion("sub/a.bin", {{"devR", 2}})});
  ASSERT_TRUE(WaitFor([&] { return e_->Status().Folders[0].NeedFiles == 1; })) << log_->Text();
  EXPECT_EQ(e_->Status().Folders[0].Error, "");
  json = base::ParseJson(e_->Status().Json());
  ASSERT_TRUE(json);
  EXPECT_FALSE((*json)["folders"][0].contains("error")) << e_->Status().Json();
}

TEST_F(ApplyTest, AFileHereThatTheIndexDoesNotKnowYetIsNotFetched) {
  // As a download leaves it when the program is killed before the index that
  // records it is saved: the file is in place, the scanner has not taken it in (it
  // is within the settle time here), and the entry for its path arrives. Its content
  // is not asked for: it could not replace the file anyway.
  Start(Cfg());
  WriteFile(Sync("landed.bin"), "content");
  Send({MakeEntry("landed.bin", {{"devR", 1}}, 'L', 7)});
  ASSERT_TRUE(WaitFor([&] {
    return log_->Has("fetch failed, will retry", "landed.bin") ||
           !peer_->Sent("piece-request").empty();
  })) << log_->Text();
  EXPECT_TRUE(log_->Has("fetch failed, will retry", "the file here changed meanwhile"))
      << log_->Text();
  EXPECT_TRUE(peer_->Sent("piece-request").empty());
  EXPECT_EQ(ReadText(Sync("landed.bin")), "content");
}

TEST_F(ApplyTest, ConflictWhereTheRemoteWinsKeepsTheLocalCopy) {
  SeedFile("a.txt", "local");
  SeedFile("b.txt", "local b");
  WriteFile(Sync("b.txt"), "edited locally");
  SeedFile("c.txt", "local c");
  Start(Cfg());
  auto local = IndexOf(*e_, "f1")["a.txt"];
  // A file that already has c.txt's conflict-copy name is never replaced.
  auto localC = IndexOf(*e_, "f1")["c.txt"];
  auto copyC = index::ConflictPath("c.txt", localC.By, localC.Mtime);
  WriteFile(Sync(copyC), "someone's own file");
  Send({MakeEntry("a.txt", {{"devR", 1}}, 'z'), MakeEntry("b.txt", {{"devR", 1}}, 'z'),
        MakeEntry("c.txt", {{"devR", 1}}, 'z')});
  EXPECT_EQ(ReadText(Sync(copyC)), "someone's own file");
  EXPECT_EQ(ReadText(Sync("c.txt")), "local c");
  EXPECT_FALSE(e_->Transfers().Wanted("f1", "c.txt"));
  auto copy = index::ConflictPath("a.txt", local.By, local.Mtime);
  EXPECT_EQ(ReadText(Sync(copy)), "local");
  EXPECT_FALSE(fs::exists(Sync("a.txt")));
  auto want = e_->Transfers().Queued("f1", "a.txt");
  ASSERT_TRUE(want);
  EXPECT_EQ(want->Root, std::string(43, 'z'));
  EXPECT_EQ(want->Version, (index::Version{{"devA", 1}, {"devR", 1}}));
  auto rec = IndexOf(*e_, "f1")[copy];
  EXPECT_EQ(rec.Root, local.Root);
  EXPECT_EQ(rec.Version, local.Version);
  // The unscanned edit of b.txt stays where it is, and nothing is fetched for it.
  EXPECT_EQ(ReadText(Sync("b.txt")), "edited locally");
  EXPECT_FALSE(e_->Transfers().Wanted("f1", "b.txt"));
}

TEST_F(ApplyTest, ConflictWhereTheLocalSideWinsFetchesTheRemoteCopy) {
  SeedFile("a.txt", "local");
  Start(Cfg());
  auto remote = MakeEntry("a.txt", {{"devR", 1}}, '-');
  Send({remote});
  EXPECT_EQ(ReadText(Sync("a.txt")), "local");
  auto idx = IndexOf(*e_, "f1");
  EXPECT_EQ(idx["a.txt"].Version, (index::Version{{"devA", 1}, {"devR", 1}}));
  auto copy = index::ConflictPath("a.txt", remote.By, remote.Mtime);
  auto want = e_->Transfers().Queued("f1", copy);
  ASSERT_TRUE(want);
  EXPECT_EQ(want->Root, remote.Root);
}

// Visitors of an edit link: each is a member of its own whose index offers a version.
struct Visitor {
  std::shared_ptr<RecordingPeer> Peer;
  std::string Device;
};

Visitor Offer(Engine& e, const std::string& device, const std::vector<index::Entry>& entries) {
  Visitor v{std::make_shared<RecordingPeer>(device), device};
  e.OnPeerReady(v.Peer);
  e.OnControl(v.Peer, "sync-folders", FoldersMsg(device, {"f1"}));
  e.OnControl(v.Peer, "sync-index", IndexPage("f1", entries));
  return v;
}

// The reasons of the refusals the member was told of, by path.
std::map<std::string, std::string> Refusals(const RecordingPeer& p) {
  std::map<std::string, std::string> out;
  for (const auto& m : p.Sent("sync-refused")) {
    auto j = base::ParseJson(m);
    EXPECT_TRUE(j) << m;
    if (j) out[(*j)["path"]] = (*j)["reason"];
  }
  return out;
}

TEST_F(ApplyTest, AnEditFolderKeepsOneConflictCopyOfAPathADay) {
  SeedFile("a.txt", "the owner's version");
  auto c = Cfg("edit");
  c.Folders[0].Only = {"a.txt"};
  Start(c);
  // Versions made alongside the owner's and each other; the owner's content wins the
  // path, so each would arrive as a conflict copy of its own.
  auto offered = [](int i) {
    auto entry = MakeEntry("a.txt", {{"web" + std::to_string(i), 1}}, '-', 5 + i);
    entry.Root.back() = static_cast<char>('A' + i);
    entry.Mtime += i * 60000;  // another minute: another conflict copy name
    return entry;
  };
  auto first = offered(0);
  ASSERT_GT(IndexOf(*e_, "f1")["a.txt"].Root, first.Root);
  auto v0 = Offer(*e_, "web0", {first});
  std::vector<Visitor> later;
  for (int i = 1; i <= 3; i++) later.push_back(Offer(*e_, "web" + std::to_string(i), {offered(i)}));
  // The first one offered again (a reconnect) is no second copy and no refusal.
  Offer(*e_, "web0", {first});

  std::set<std::string> copies;
  for (const auto& [id, paths] : e_->Transfers().Pending()) {
    for (const auto& p : paths) copies.insert(p);
  }
  EXPECT_EQ(copies, (std::set<std::string>{index::ConflictPath("a.txt", first.By, first.Mtime)}));
  EXPECT_EQ(Refusals(*v0.Peer), (std::map<std::string, std::string>{}));
  for (const auto& v : later) {
    EXPECT_EQ(Refusals(*v.Peer), (std::map<std::string, std::string>{{"a.txt", "conflict_today"}}))
        << v.Device;
  }
  EXPECT_EQ(ReadText(Sync("a.txt")), "the owner's version");

  // A version made from the current one is no conflict: it is taken.
  auto current = IndexOf(*e_, "f1")["a.txt"].Version;
  current["web9"] = 1;
  auto next = Offer(*e_, "web9", {MakeEntry("a.txt", current, '-', 9)});
  EXPECT_EQ(Refusals(*next.Peer), (std::map<std::string, std::string>{}));
  auto want = e_->Transfers().Queued("f1", "a.txt");
  ASSERT_TRUE(want);
  EXPECT_EQ(want->Size, 9);
}

TEST_F(ApplyTest, AnEditFolderTakesTheDaysVersionsAndBytesUpToItsLimits) {
  auto c = Cfg("edit");
  c.Folders[0].Only = {"a", "b", "c", "d", "e"};
  c.Uploads = {.Versions = 2, .Bytes = 1000};
  Start(c);
  struct Case {
    std::string Path;
    int64_t Size;
    std::string Refused;  // "" when taken
  };
  const std::vector<Case> cases = {
      {"a", 400, ""},              // the first version
      {"b", 700, "upload_limit"},  // 1100 bytes in all
      {"c", 600, ""},              // 1000 bytes in all
      {"a", 400, ""},              // the same version again: not counted twice
      {"d", 1, "upload_limit"},    // a third version
  };

  char root = 'A';
  std::map<std::string, index::Entry> sent;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& k = cases[i];
    if (!sent.contains(k.Path)) sent[k.Path] = MakeEntry(k.Path, {{"web", 1}}, root++, k.Size);
    auto v = Offer(*e_, "web" + std::to_string(i), {sent[k.Path]});
    auto told = Refusals(*v.Peer);
    if (k.Refused.empty()) {
      EXPECT_TRUE(told.empty()) << k.Path;
      EXPECT_TRUE(e_->Transfers().Wanted("f1", k.Path)) << k.Path;
    } else {
      EXPECT_EQ(told, (std::map<std::string, std::string>{{k.Path, k.Refused}})) << k.Path;
      EXPECT_FALSE(e_->Transfers().Wanted("f1", k.Path)) << k.Path;
    }
  }
  // The day's count outlives the engine.
  run_.reset();
  e_.reset();
  Start(c);
  auto v = Offer(*e_, "web-later", {MakeEntry("e", {{"web", 1}}, 'Z', 1)});
  EXPECT_EQ(Refusals(*v.Peer), (std::map<std::string, std::string>{{"e", "upload_limit"}}));
  EXPECT_FALSE(e_->Transfers().Wanted("f1", "e"));
}

TEST_F(ApplyTest, NothingIsWrittenThroughALinkToOutside) {
  SeedFile("a/b.txt", "inside b");
  SeedFile("a/c.txt", "inside c");
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::rename(Sync("a"), outside + "/a");  // keeps size and mtime of both files
  fs::create_directory_symlink(outside + "/a", Sync("a"));
  Start(Cfg());
  Send({MakeDeletion("a/b.txt", {{"devA", 1}, {"devR", 1}}),
        MakeEntry("a/c.txt", {{"devR", 1}}, 'z')});
  ASSERT_TRUE(WaitFor([&] { return log_->Has("fetch failed, will retry", "symbolic link"); }));
  EXPECT_EQ(ReadText(outside + "/a/b.txt"), "inside b");
  EXPECT_EQ(ReadText(outside + "/a/c.txt"), "inside c");
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(outside);
       it != fs::recursive_directory_iterator(); ++it)
    n++;
  EXPECT_EQ(n, 3u) << "only a/, a/b.txt and a/c.txt";
  EXPECT_TRUE(e_->Transfers().Wanted("f1", "a/b.txt")) << "the deletion is retried";
  EXPECT_FALSE(e_->Transfers().Wanted("f1", "a/c.txt"));
}

// A job that failed runs again once its delay (2 s for a deletion) has run out,
// with nothing else happening that would wake the runners.
TEST_F(ApplyTest, AFailedJobIsRetriedAfterItsDelayUnasked) {
  SeedFile("a/b.txt", "inside b");
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::rename(Sync("a"), outside + "/a");
  fs::create_directory_symlink(outside + "/a", Sync("a"));
  Start(Cfg());
  Send({MakeDeletion("a/b.txt", {{"devA", 1}, {"devR", 1}})});
  ASSERT_TRUE(WaitFor([&] { return log_->Count("fetch failed, will retry") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return log_->Count("fetch failed, will retry") >= 2; }, 10s));
}

}  // namespace
}  // namespace veltrane::engine::testing
