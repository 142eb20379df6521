#include "index/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/file.h"
#include "pcp/digest.h"

namespace veltrane::index {
namespace {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/index_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/state/sub/index-F1.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Entry Live(const std::string& path, const std::string& content, Version v) {
    Entry e;
    e.Path = path;
    e.Size = static_cast<int64_t>(content.size());
    e.Mtime = 1000;
    e.Root = pcp::Root({pcp::PieceHash(content)}).value();
    e.PieceSize = 1 << 20;
    e.Version = std::move(v);
    e.By = "Mac";
    return e;
  }

  std::string dir_, file_;
};

TEST_F(FolderTest, PutGetSince) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  EXPECT_EQ(f->Seq(), 0u);
  EXPECT_FALSE(f->Get("a"));

  Record r1 = f->Put(Live("a", "one", {{"A", 1}}), 11);
  Record r2 = f->Put(Live("b", "two", {{"A", 1}}), 12);
  Record r3 = f->Put(Live("a", "three", {{"A", 2}}), 13);
  EXPECT_EQ(r1.Seq, 1u);
  EXPECT_EQ(r3.Seq, 3u);
  EXPECT_EQ(f->Get("a")->LocalMtime, 13);

  auto [entries, seq] = f->Since(r1.Seq);
  EXPECT_EQ(seq, 3u);
  ASSERT_EQ(entries.size(), 2u);  // b (seq 2), then the second a (seq 3)
  EXPECT_EQ(entries[0].Path, "b");
  EXPECT_EQ(entries[1].Path, "a");
  EXPECT_EQ(entries[1].Root, r3.Root);
  auto [none, cur] = f->Since(UINT64_MAX);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cur, 3u);

  // Copies are independent of the index.
  auto got = f->Get("b");
  got->Version["Z"] = 9;
  EXPECT_EQ(f->Get("b")->Version, (Version{{"A", 1}}));
  auto all = f->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Path, "a");
  EXPECT_EQ(r2.Seq, all[1].Seq);
}

TEST_F(FolderTest, SaveOpenRoundTripAndFormat) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("x/b", "b", {{"B", 2}, {"A", 1}}), 77);
  Entry t;
  t.Path = "a";
  t.Deleted = true;
  t.Version = {{"A", 3}};
  t.By = "Mac";
  f->Put(t, 0);
  f->MarkSeen("Z", 5);
  f->MarkSeen("Y", 9);
  f->MarkSeen("Y", 4);  // never decreases
  ASSERT_TRUE(f->Save());

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string root = pcp::Root({pcp::PieceHash("b")}).value();
  EXPECT_EQ(base::ReadFile(file_).value(),
            "{\"id\":\"F1\",\"name\":\"Docs\",\"seq\":2,\"records\":{"
            "\"a\":{\"path\":\"a\",\"size\":0,\"mtime\":0,\"deleted\":true,\"version\":{\"A\":3},"
            "\"by\":\"Mac\",\"seq\":2},"
            "\"x/b\":{\"path\":\"x/b\",\"size\":1,\"mtime\":1000,\"root\":\"" +
                root +
                "\",\"pieceSize\":1048576,\"version\":{\"A\":1,\"B\":2},\"by\":\"Mac\",\"seq\":1,"
                "\"localMtime\":77}},"
                "\"seen\":{\"Y\":9,\"Z\":5}}");

  auto g = Folder::Open(file_, "other", "names").value();
  EXPECT_EQ(g->ID(), "F1");  // the file's id and name win
  EXPECT_EQ(g->Name(), "Docs");
  EXPECT_EQ(g->All(), f->All());
  EXPECT_EQ(g->SeenFrom("Y"), 9u);
  EXPECT_EQ(g->SeenFrom("nobody"), 0u);
  EXPECT_EQ(g->Put(Live("c", "c", {{"A", 1}}), 1).Seq, 3u);
  EXPECT_EQ(g->FindByRoot(root).size(), 1u);
}

// A record's permission bits survive a save; an index file written before modes
// were kept reads with mode 0.
TEST_F(FolderTest, ModeIsSavedAndOlderFilesReadWithout) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  Entry e = Live("run.sh", "x", {{"A", 1}});
  e.Mode = 0700;
  f->Put(e, 5);
  f->Put(Live("old", "y", {{"A", 1}}), 6);
  ASSERT_TRUE(f->Save());
  auto g = Folder::Open(file_, "F1", "Docs").value();
  EXPECT_EQ(g->Get("run.sh")->Mode, 0700u);
  EXPECT_EQ(g->Get("old")->Mode, 0u);
  EXPECT_EQ(g->All(), f->All());

  std::ofstream(file_, std::ios::trunc)
      << R"({"id":"F1","seq":1,"records":{"a":{"path":"a","mode":1024,"seq":1}}})";
  EXPECT_FALSE(Folder::Open(file_, "F1", "Docs")) << "more than permission bits";
}

TEST_F(FolderTest, ReadingIsLenient) {
  fs::create_directories(fs::path(file_).parent_path());
  // Unknown keys (also nested), another key order, no "seen"; a record seq above the
  // folder's seq raises it, so that no sequence number is handed out twice.
  std::ofstream(file_) << R"({"future":[1,{"x":[]}],"seq":1,"records":{"a":{"seq":4,)"
                          R"("version":{"A":1},"extra":{"y":2},"path":"a","size":5,"mtime":6,)"
                          R"("deleted":false}},"name":"N","id":"I"})";
  auto f = Folder::Open(file_, "F1", "Docs");
  ASSERT_TRUE(f) << f.error().Text();
  auto a = (*f)->Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->Seq, 4u);
  EXPECT_EQ((*f)->Put(Live("b", "b", {{"A", 1}}), 0).Seq, 5u);
}

TEST_F(FolderTest, FileSeqAboveRecordsAndCountersPastTheLimit) {
  fs::create_directories(fs::path(file_).parent_path());
  // The folder's seq is above every record's (records were replaced since); a
  // record whose counter passes the limit (taken in before such counters were
  // refused) is left out rather than kept to wrap on the next edit.
  std::ofstream(file_)
      << R"({"id":"F1","name":"Docs","seq":40,"records":{)"
         R"("a":{"path":"a","size":0,"mtime":0,"deleted":true,"version":{"A":2},"seq":7},)"
         R"("b":{"path":"b","size":0,"mtime":0,"deleted":true,)"
         R"("version":{"A":18446744073709551615},"seq":8}}})";
  auto f = Folder::Open(file_, "F1", "Docs");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE((*f)->Get("a"));
  EXPECT_FALSE((*f)->Get("b"));
  EXPECT_EQ((*f)->Put(Live("c", "c", {{"A", 1}}), 0).Seq, 41u);
}

TEST_F(FolderTest, MalformedFileIsAnErrorAndKept) {
  fs::create_directories(fs::path(file_).parent_path());
  const std::string bad[] = {
      "{\"id\":\"F1\",\"records\":{",                           // truncated
      "[]",                                                     // not an object
      "{\"seq\":-1}",                                           // wrong type
      "{\"records\":{\"a\":{\"path\":\"b\",\"version\":{}}}}",  // key and path differ
      "{\"records\":{\"a\":{\"version\":{\"A\":-1}}}}",         // negative counter
      "{\"records\":{\"a\":null}}",                             // no record
      "{\"id\":\"\xff\"}",                                      // not UTF-8
  };
  for (const auto& text : bad) {
    std::ofstream(file_, std::ios::trunc) << text;
    auto f = Folder::Open(file_, "F1", "Docs");
    EXPECT_FALSE(f) << text;
    EXPECT_EQ(base::ReadFile(file_).value(), text);
  }
}

TEST_F(FolderTest, StaleTemporaryFileAndUnreadableFile) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("a", "a", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  // A crash after writing the temporary file leaves the old index readable...
  std::ofstream(file_ + ".tmp") << "garbage from an interrupted save that is longer";
  auto g = Folder::Open(file_, "F1", "Docs");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->All().size(), 1u);
  // ...and the next snapshot replaces the stale temporary file.
  f->Put(Live("b", "b", {{"A", 1}}), 1);
  ASSERT_TRUE(f->SaveSnapshot());
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
  EXPECT_EQ(Folder::Open(file_, "F1", "Docs").value()->All().size(), 2u);

  // A read error other than a missing file is returned.
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_FALSE(Folder::Open(file_, "F1", "Docs"));
  // A save that cannot write keeps the in-memory index.
  f->Put(Live("c", "c", {{"A", 1}}), 1);
  EXPECT_FALSE(f->SaveSnapshot());
  EXPECT_EQ(f->All().size(), 3u);
}

TEST_F(FolderTest, LimitAllowAndBusy) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  EXPECT_FALSE(f->Limited());
  EXPECT_TRUE(f->Allowed("anything"));
  f->Allow("ignored-without-limit");
  EXPECT_FALSE(f->Limited());

  std::string rootA = f->Put(Live("a", "a", {{"A", 1}}), 1).Root;
  std::string rootC = f->Put(Live("c", "c", {{"A", 1}}), 1).Root;
  f->Limit(std::vector<std::string>{"a", "b"});
  EXPECT_TRUE(f->Get("a"));
  EXPECT_FALSE(f->Get("c"));
  EXPECT_TRUE(f->FindByRoot(rootC).empty());  // lookups follow the removal
  EXPECT_EQ(f->Since(0).first.size(), 1u);
  EXPECT_TRUE(f->Allowed("b"));
  EXPECT_FALSE(f->Allowed("c"));
  f->Allow("a (衝突 x 2026-01-01 0000)");
  EXPECT_TRUE(f->Allowed("a (衝突 x 2026-01-01 0000)"));
  EXPECT_EQ(f->Limited()->size(), 3u);
  f->Limit(std::nullopt);
  EXPECT_TRUE(f->Allowed("c"));
  EXPECT_FALSE(f->Limited());

  f->SetBusy("p", true);
  f->SetBusy("p", true);
  f->SetBusy("p", false);
  EXPECT_TRUE(f->IsBusy("p"));
  f->SetBusy("p", false);
  EXPECT_FALSE(f->IsBusy("p"));
  f->SetBusy("p", false);  // never below zero
  f->SetBusy("p", true);
  EXPECT_TRUE(f->IsBusy("p"));

  EXPECT_FALSE(f->IsSendOnly());
  f->SendOnly(true);
  EXPECT_TRUE(f->IsSendOnly());
}

TEST_F(FolderTest, FindByRootAndFileID) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  Entry z = Live("z", "same", {{"A", 1}});
  Entry b = Live("b/x", "same", {{"A", 1}});
  f->Put(z, 1);
  f->Put(b, 1);
  f->Put(Live("m", "other", {{"A", 1}}), 1);
  auto byRoot = f->FindByRoot(z.Root);
  ASSERT_EQ(byRoot.size(), 2u);
  EXPECT_EQ(byRoot[0].Path, "b/x");  // path order
  EXPECT_EQ(byRoot[1].Path, "z");
  auto byID = f->FindByFileID(pcp::FileID(z.Root));
  ASSERT_EQ(byID.size(), 2u);
  EXPECT_EQ(byID[0].Path, "b/x");
  EXPECT_TRUE(f->FindByFileID("s" + std::string(40, '0')).empty());
  EXPECT_TRUE(f->FindByFileID("garbage").empty());

  // A tombstone leaves the lookups; a new root moves the path.
  Entry t;
  t.Path = "b/x";
  t.Deleted = true;
  t.Version = {{"A", 2}};
  f->Put(t, 0);
  f->Put(Live("z", "changed", {{"A", 2}}), 1);
  EXPECT_TRUE(f->FindByRoot(z.Root).empty());
  EXPECT_EQ(f->FindByFileID(pcp::FileID(f->Get("z")->Root)).size(), 1u);
  EXPECT_EQ(f->LiveCount(), 2u);
}

// A run ends after some stores, saved or not ("crash": the folder is dropped and
// opened again from its files). Every number handed out may have reached another
// device, so the next one is above them all; after a saved end, it is the next.
TEST_F(FolderTest, SequenceNumbersNeverGoBackAfterAnUnsavedEnd) {
  struct Case {
    const char* Name;
    int Before;  // stores before the save
    int After;   // stores after it, lost with the run
    int Runs;    // runs that end this way, one after another
  };
  const Case cases[] = {
      {"saved end", 3, 0, 1},
      {"unsaved end", 3, 4, 1},
      {"nothing ever saved", 0, 5, 1},
      {"unsaved ends in a row", 2, 3, 3},
      {"a block and more lost", 1, 5000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ + "/state");
    uint64_t handed = 0;  // the highest number handed out in any run
    int n = 0;
    for (int run = 0; run < c.Runs; run++) {
      auto f = Folder::Open(file_, "F1", "Docs").value();
      for (int i = 0; i < c.Before; i++)
        handed = f->Put(Live("p" + std::to_string(n++), "x", {{"A", 1}}), 1).Seq;
      ASSERT_TRUE(f->Save());
      for (int i = 0; i < c.After; i++)
        handed = f->Put(Live("p" + std::to_string(n++), "y", {{"A", 1}}), 1).Seq;
    }
    auto g = Folder::Open(file_, "F1", "Docs").value();
    EXPECT_GE(g->Seq(), handed);
    Record r = g->Put(Live("new", "z", {{"A", 1}}), 1);
    if (c.After == 0) {
      EXPECT_EQ(r.Seq, handed + 1);
    } else {
      EXPECT_GT(r.Seq, handed);
    }
    // A member that merged everything handed out before asks from there.
    auto [entries, seq] = g->Since(handed);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Path, "new");
    EXPECT_EQ(seq, r.Seq);
  }
}

TEST_F(FolderTest, TheReservationFileIsPrivateAndFlushedAheadOfUse) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  EXPECT_EQ(f->ReservationFile(), dir_ + "/state/sub/index-F1.seq");
  f->Put(Live("a", "a", {{"A", 1}}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(f->ReservationFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto before = base::ReadFile(f->ReservationFile()).value();
  for (int i = 0; i < 100; i++) f->Put(Live("b", std::to_string(i), {{"A", 1}}), 1);
  EXPECT_EQ(base::ReadFile(f->ReservationFile()).value(), before) << "reserved in blocks";
  ASSERT_TRUE(f->Save());
  EXPECT_EQ(base::ReadFile(f->ReservationFile()).value(), "{\"reserved\":101,\"floor\":0}");
}

TEST_F(FolderTest, AMalformedReservationFileIsAnError) {
  fs::create_directories(fs::path(file_).parent_path());
  for (const char* text : {"", "[1]", "{\"reserved\":-1}", "{\"floor\":\"x\"}"}) {
    std::ofstream(dir_ + "/state/sub/index-F1.seq", std::ios::trunc) << text;
    EXPECT_FALSE(Folder::Open(file_, "F1", "Docs")) << text;
  }
}

// Many stores over few paths (past the point where stale sequence entries are
// dropped), checked against a plain model; then the same through a file.
TEST_F(FolderTest, ManyStoresOverFewPathsMatchAModel) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  std::map<std::string, Record> model;
  for (int i = 0; i < 5000; i++) {
    std::string path = "p" + std::to_string(i % 7);
    Entry e = Live(path, std::to_string(i), {{"A", static_cast<uint64_t>(i / 7 + 1)}});
    if (i % 5 == 0) {
      e.Deleted = true;
      e.Size = e.PieceSize = 0;
      e.Root.clear();
    }
    if (i % 11 == 0) e.Root = "short";  // kept as given, whatever its length
    model[path] = f->Put(e, i);
    if (i % 997 == 0) {
      uint64_t from = f->Seq() > 10 ? f->Seq() - 10 : 0;
      std::vector<std::string> want;
      std::map<uint64_t, std::string> bySeq;
      for (const auto& [p, r] : model) {
        if (r.Seq > from) bySeq[r.Seq] = p;
      }
      for (const auto& [s, p] : bySeq) want.push_back(p);
      std::vector<std::string> got;
      for (const auto& e2 : f->Since(from).first) got.push_back(e2.Path);
      EXPECT_EQ(got, want) << "after " << i;
    }
  }
  auto all = f->All();
  ASSERT_EQ(all.size(), model.size());
  for (const auto& r : all) EXPECT_EQ(r, model[r.Path]);
  EXPECT_EQ(f->Since(0).first.size(), model.size());

  ASSERT_TRUE(f->Save());
  auto g = Folder::Open(file_, "F1", "Docs").value();
  EXPECT_EQ(g->All(), all);
  EXPECT_EQ(g->Seq(), f->Seq());
  auto paths = [](const std::vector<Entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.Path);
    return out;
  };
  EXPECT_EQ(paths(g->Since(0).first), paths(f->Since(0).first));  // sequence order survives
}

}  // namespace
}  // namespace veltrane::index

namespace veltrane::index {
namespace {

// The journal beside the index file: saves append what changed, open replays it.
class FolderJournalTest : public FolderTest {
 protected:
  std::shared_ptr<Folder> Reopen() { return Folder::Open(file_, "F1", "Docs").value(); }

  // The folder as a reopen finds it: records, sequence number and one device's mark.
  static void ExpectSame(const Folder& got, const Folder& want) {
    EXPECT_EQ(got.All(), want.All());
    EXPECT_EQ(got.Seq(), want.Seq());
    EXPECT_EQ(got.SeenFrom("P"), want.SeenFrom("P"));
  }
};

// Every kind of change a save must keep, each saved into the journal alone.
TEST_F(FolderJournalTest, EachChangeSurvivesAJournalSave) {
  const Folder::ScanStamp at{.Now = 10'000, .Settle = 0, .DeviceID = "A", .DeviceName = "Mac"};
  auto hashOf = [](const std::string& content) {
    pcp::FileHash h;
    h.Size = static_cast<int64_t>(content.size());
    h.PieceSize = 1 << 20;
    h.Root = pcp::Root({pcp::PieceHash(content)}).value();
    return h;
  };
  struct Change {
    const char* Name;
    std::function<void(Folder&)> Apply;
  };
  const std::vector<Change> kChanges = {
      {"Put",
       [&](Folder& f) {
         f.Put(Live("new", "n", {{"A", 4}}), 9);
       }},
      {"Tombstone",
       [&](Folder& f) {
         Entry t;
         t.Path = "keep";
         t.Deleted = true;
         t.Version = {{"A", 5}};
         f.Put(t, 0);
       }},
      {"MarkSeen", [](Folder& f) { f.MarkSeen("P", 40); }},
      {"SetSeenLower", [](Folder& f) { f.SetSeen("P", 2); }},
      // The same content found with a new time: the record changes, its Seq does not.
      {"NewLocalTime",
       [&](Folder& f) { (void)f.StoreScanned("keep", 1, 555, 0644, hashOf("k"), at); }},
      {"RecordLearnsItsMode",
       [&](Folder& f) {
         std::shared_ptr<const pcp::FileHash> early;
         EXPECT_EQ(f.LookAtFile("keep", 1, 77, 0600, at, early), Folder::ScanLook::kUnchanged);
       }},
      {"LimitRemovesRecords", [](Folder& f) { f.Limit(std::vector<std::string>{"other"}); }},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(dir_ + "/state");
    {
      auto f = Folder::Open(file_, "F1", "Docs").value();
      f->Put(Live("keep", "k", {{"A", 1}}), 77);
      f->Put(Live("other", "o", {{"A", 2}}), 78);
      f->MarkSeen("P", 20);
      ASSERT_TRUE(f->Save());  // the first save writes the snapshot
    }
    auto f = Reopen();
    const std::string snapshot = base::ReadFile(file_).value();
    c.Apply(*f);
    ASSERT_TRUE(f->Save());
    ExpectSame(*Reopen(), *f);
    if (std::string_view(c.Name) != "LimitRemovesRecords") {
      EXPECT_EQ(base::ReadFile(file_).value(), snapshot) << "saved into the journal";
    }
  }
}

TEST_F(FolderJournalTest, ACleanStopLeavesOneSnapshot) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("a", "a", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  f->Put(Live("b", "b", {{"A", 1}}), 2);
  ASSERT_TRUE(f->Save());
  const std::string before = base::ReadFile(file_).value();
  ASSERT_TRUE(f->SaveSnapshot());
  EXPECT_NE(base::ReadFile(file_).value(), before);
  auto j = ReadJournal(f->JournalFile(), MarkOf(base::ReadFile(file_).value())).value();
  EXPECT_TRUE(j.Matches);
  EXPECT_TRUE(j.Records.empty());
  ExpectSame(*Reopen(), *f);
  struct stat st {};
  ASSERT_EQ(::stat(f->JournalFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f->JournalFile(), dir_ + "/state/sub/index-F1.journal");
  // With nothing new, a stop writes nothing.
  const std::string after = base::ReadFile(file_).value();
  fs::remove(file_);
  ASSERT_TRUE(f->SaveSnapshot());
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_TRUE(base::WriteFileAtomic(file_, after));
}

// A crash after a snapshot's rename and before the journal starts afresh: the old
// journal names the old snapshot and is not replayed over the new one.
TEST_F(FolderJournalTest, AJournalOlderThanItsSnapshotIsIgnored) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("a", "one", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  f->Put(Live("a", "two", {{"A", 2}}), 2);
  ASSERT_TRUE(f->Save());
  const std::string oldJournal = base::ReadFile(f->JournalFile()).value();
  f->Put(Live("a", "three", {{"A", 3}}), 3);
  ASSERT_TRUE(f->SaveSnapshot());
  ASSERT_TRUE(base::WriteFileAtomic(f->JournalFile(), oldJournal));
  auto g = Reopen();
  ExpectSame(*g, *f);
  EXPECT_EQ(g->Get("a")->Root, Live("a", "three", {}).Root);
}

// A snapshot from before the journal, with none beside it, opens as it always did,
// and so does a journal another program cut short: up to its last whole batch.
TEST_F(FolderJournalTest, ACutJournalLosesOnlyItsLastBatch) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("a", "a", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  ASSERT_FALSE(fs::exists(f->JournalFile() + ".tmp"));
  fs::remove(f->JournalFile());
  ExpectSame(*Reopen(), *f);

  f = Reopen();
  f->Put(Live("b", "b", {{"A", 1}}), 2);
  ASSERT_TRUE(f->Save());  // no journal to go on with: a snapshot
  f->Put(Live("c", "c", {{"A", 1}}), 3);
  ASSERT_TRUE(f->Save());
  const auto kept = f->All();
  f->Put(Live("d", "d", {{"A", 1}}), 4);
  const uint64_t handed = f->Put(Live("e", "e", {{"A", 1}}), 5).Seq;
  ASSERT_TRUE(f->Save());
  std::string journal = base::ReadFile(f->JournalFile()).value();
  ASSERT_TRUE(base::WriteFileAtomic(f->JournalFile(), journal.substr(0, journal.size() - 9)));

  auto g = Reopen();
  EXPECT_EQ(g->All(), kept);
  EXPECT_GT(g->Put(Live("f", "f", {{"A", 1}}), 6).Seq, handed) << "numbers never go back";
  ASSERT_TRUE(g->Save());
  auto h = Reopen();
  ExpectSame(*h, *g);
  EXPECT_TRUE(h->Get("f"));
}

// Journal records that name paths outside the folder are refused, and the next save
// writes a clean snapshot.
TEST_F(FolderJournalTest, RefusedJournalRecordsAreDroppedOnTheNextSave) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  f->Put(Live("a", "a", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  Record bad;
  static_cast<Entry&>(bad) = Live("../outside", "x", {{"A", 9}});
  bad.Seq = 99;
  auto w = JournalWriter::Resume(
               f->JournalFile(),
               ReadJournal(f->JournalFile(), MarkOf(base::ReadFile(file_).value())).value())
               .value();
  ASSERT_TRUE(w.Append({{bad}, 99, {}}));

  auto g = Reopen();
  EXPECT_FALSE(g->Get("../outside"));
  EXPECT_EQ(g->All(), f->All());
  ASSERT_TRUE(g->Save());
  auto j = ReadJournal(g->JournalFile(), MarkOf(base::ReadFile(file_).value())).value();
  EXPECT_TRUE(j.Matches);
  EXPECT_EQ(j.Refused, 0u);
  EXPECT_EQ(j.GoodEnd, fs::file_size(g->JournalFile()));
}

// Small saves go to the journal until it passes half the snapshot's size (or its
// floor); then a snapshot starts it afresh, so it never grows without bound.
TEST_F(FolderJournalTest, ASnapshotOnceTheJournalOutgrowsIt) {
  auto f = Folder::Open(file_, "F1", "Docs").value();
  for (int i = 0; i < 2000; i++) f->Put(Live("p" + std::to_string(i), "x", {{"A", 1}}), 1);
  ASSERT_TRUE(f->Save());
  const uint64_t snapshot = fs::file_size(file_);
  int snapshots = 0;
  uint64_t largest = 0;
  std::string last = base::ReadFile(file_).value();
  for (int i = 0; i < 3000; i++) {
    f->Put(Live("p" + std::to_string(i % 10), std::to_string(i), {{"A", 2 + uint64_t(i)}}), 1);
    ASSERT_TRUE(f->Save());
    largest = std::max<uint64_t>(largest, fs::file_size(f->JournalFile()));
    std::string now = base::ReadFile(file_).value();
    if (now != last) snapshots++;
    last = std::move(now);
  }
  EXPECT_GE(snapshots, 2);
  EXPECT_LE(snapshots, 8) << "a snapshot only once the journal's growth is worth it";
  EXPECT_LE(largest, snapshot / 2 + 1024);
  ExpectSame(*Reopen(), *f);
}

}  // namespace
}  // namespace veltrane::index
