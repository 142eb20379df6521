// The sync protocol against one engine, driven through its Handler by a recording
// peer: message limits, index pages, accepting offered folders, incoming files.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/folder_name.h"
#include "engine/messages.h"
#include "harness.h"

namespace veltrane::engine::testing {
namespace {

TEST(Messages, SanitizeName) {
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"", "Shared"},       {".", "Shared"},
      {"..", "Shared"},     {"a/b", "a_b"},
      {"?", "_"},           {"x\\y:z*\"<>|\n", "x_y_z______"},
      {"Photos", "Photos"}, {std::string(100, 'a'), std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.In), c.Want) << c.In;
  // 30 three-byte characters (90 bytes) are cut at a character boundary.
  std::string wide;
  for (int i = 0; i < 30; i++) wide += "\xe4\xb8\xad";
  EXPECT_EQ(SanitizeName(wide), wide.substr(0, 78));
}

TEST(Messages, IndexPagesStayWithinBudget) {
  std::vector<index::Entry> entries;
  for (int i = 0; i < 10000; i++) {
    entries.push_back(MakeEntry("dir/file-" + std::to_string(i) + ".txt", {{"devA", 1}}));
  }
  auto pages = EncodeIndexPages("f1", entries, 77, 12);
  ASSERT_GT(pages.size(), 1u);
  size_t total = 0;
  for (size_t i = 0; i < pages.size(); i++) {
    auto m = DecodeIndex(pages[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Seq, 77u);
    EXPECT_EQ(m->Since, 12u);
    EXPECT_EQ(m->More, i + 1 < pages.size());
    size_t budget = 0;
    for (const auto& e : m->Entries) {
      std::string one;
      index::AppendEntryJson(one, e);
      budget += one.size() + 1;
      EXPECT_EQ(e, entries[total]);
      total++;
    }
    EXPECT_LE(budget, kPageBudget + 1);
  }
  EXPECT_EQ(total, entries.size());

  auto empty = EncodeIndexPages("f1", {}, 3, 0);
  ASSERT_EQ(empty.size(), 1u);
  auto m = DecodeIndex(empty[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Entries.empty());
  EXPECT_FALSE(m->More);
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(OneFolder(dir_, "devA")); }
  void Make(Config c) {
    c.Shell = shell_;
    e_ = MustNew(std::move(c));
    ASSERT_TRUE(e_);
    e_->OnPeerReady(peer_);
  }
  void Control(std::string_view msg) { e_->OnControl(peer_, TypeOf(msg), msg); }

  TempDir dir_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<RecordingPeer> peer_ = std::make_shared<RecordingPeer>("p1");
  std::shared_ptr<Engine> e_;
};

TEST_F(ProtocolTest, OnlySyncPeersGetStateAndTheFolderList) {
  auto sent = peer_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      R"({"t":"sync-folders","device":"devA","deviceName":"dev-devA","folders":[{"folderId":"f1","name":"Docs"}]})");
  EXPECT_NE(e_->Status().Json().find(R"("devices":[{"name":"member-p1","relayed":false}])"),
            std::string::npos);

  auto plain = std::make_shared<RecordingPeer>("p2", false);
  e_->OnPeerReady(plain);
  e_->OnControl(plain, "sync-folders", FoldersMsg("devP", {"f1"}));
  EXPECT_TRUE(plain->Sent().empty());
  EXPECT_EQ(e_->Status().Devices.size(), 1u);
}

TEST_F(ProtocolTest, FolderListsBreakingALimitChangeNothing) {
  std::vector<std::string> many;
  for (int i = 0; i < 65; i++) many.push_back("g" + std::to_string(i));
  many.push_back("f1");
  const std::string bad[] = {
      FoldersMsg(std::string(65, 'd'), {"f1"}),
      FoldersMsg("", {"f1"}),
      FoldersMsg("devP", many),
      R"({"t":"sync-folders","device":"devP","folders":{"folderId":"f1"}})",
      R"({"t":"sync-folders","device":"devP","folders":[{"folderId":1}]})",
      R"({"t":"sync-folders","device":7})",
      "not json",
  };
  peer_->Clear();
  for (const auto& m : bad) Control(m);
  // The device id stays unknown: a change announcement asks for nothing.
  Control(R"({"t":"sync-changed","folderId":"f1","seq":9})");
  EXPECT_TRUE(peer_->Sent().empty());

  // A description with a bad id is skipped alone.
  Control(
      R"({"t":"sync-folders","device":"devP","deviceName":"P","folders":[{"folderId":""},{"folderId":")" +
      std::string(65, 'x') + R"("},{"folderId":"f1","name":"Docs"}]})");
  auto req = peer_->Sent("sync-index-request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], R"({"t":"sync-index-request","folderId":"f1","since":0})");
  EXPECT_EQ(e_->Status().Devices[0].Name, "P");
}

TEST_F(ProtocolTest, IndexRequestsAreAnsweredFromTheSequenceNumber) {
  e_.reset();
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) {
    Seed(dir_ / "state", dir_ / "sync", "f1", p, p, {{"devA", 1}});
  }
  Make(OneFolder(dir_, "devA"));
  peer_->Clear();
  Control(R"({"t":"sync-index-request","folderId":"f1","since":2})");
  Control(R"({"t":"sync-index-request","folderId":"nope","since":0})");
  auto pages = peer_->Sent("sync-index");
  ASSERT_EQ(pages.size(), 1u);
  auto m = DecodeIndex(pages[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Seq, 3u);
  ASSERT_EQ(m->Entries.size(), 1u);
  EXPECT_EQ(m->Entries[0].Path, "c.txt");
  EXPECT_EQ(IndexOf(*e_, "f1").size(), 3u);
}

// A whole index longer than one part goes out part by part on a task, in seq order
// and complete, and a request made meanwhile is answered after it.
TEST_F(ProtocolTest, ALongIndexGoesOutInPartsAndARequestMeanwhileAfterIt) {
  e_.reset();
  constexpr int kRecords = 5000;
  {
    auto f = index::Folder::Open(dir_ / "state/index-f1.json", "f1", "Docs");
    ASSERT_TRUE(f);
    for (int i = 0; i < kRecords; i++) {
      auto e = MakeEntry("d" + std::to_string(i % 7) + "/f" + std::to_string(i), {{"devA", 1}});
      (*f)->Put(e, e.Mtime);
    }
    ASSERT_TRUE((*f)->Save());
  }
  Make(OneFolder(dir_, "devA"));
  Running run(e_);
  // Running once its first scan has found the empty root (no file is taken in).
  ASSERT_TRUE(WaitFor([&] { return e_->Status().Folders.at(0).Vanished; }));
  // The first page of the long answer waits until the second request is in.
  std::promise<void> asked;
  std::shared_future<void> second = asked.get_future().share();
  const auto self = std::this_thread::get_id();
  peer_->Respond([&, second](const std::string& sent) {
    if (sent.find("\"sync-index\"") != std::string::npos && std::this_thread::get_id() != self) {
      second.wait();
    }
  });
  peer_->Clear();
  Control(R"({"t":"sync-index-request","folderId":"f1","since":0})");
  Control(R"({"t":"sync-index-request","folderId":"f1","since":4990})");
  asked.set_value();
  std::vector<IndexMsg> pages;
  ASSERT_TRUE(WaitFor([&] {
    pages.clear();
    int ends = 0;
    for (const auto& p : peer_->Sent("sync-index")) {
      auto m = DecodeIndex(p);
      if (!m) return false;
      ends += m->More ? 0 : 1;
      pages.push_back(std::move(*m));
    }
    return ends == 2;
  }));
  ASSERT_GT(pages.size(), 3u);
  ASSERT_FALSE(pages.back().More);
  // The whole answer first: every record once, in the order they were stored.
  size_t i = 0;
  for (; pages[i].More; i++) {
    EXPECT_EQ(pages[i].Since, std::optional<uint64_t>(0));
  }
  std::vector<std::string> paths;
  for (size_t k = 0; k <= i; k++) {
    for (const auto& e : pages[k].Entries) paths.push_back(e.Path);
  }
  ASSERT_EQ(paths.size(), static_cast<size_t>(kRecords));
  for (int k = 0; k < kRecords; k++) {
    EXPECT_EQ(paths[k], "d" + std::to_string(k % 7) + "/f" + std::to_string(k));
  }
  EXPECT_EQ(pages[i].Seq, static_cast<uint64_t>(kRecords));
  // Then the answer from 4990: the last ten.
  ASSERT_EQ(i + 2, pages.size());
  EXPECT_EQ(pages.back().Since, std::optional<uint64_t>(4990));
  ASSERT_EQ(pages.back().Entries.size(), 10u);
  EXPECT_EQ(pages.back().Entries.back().Path, paths.back());
}

TEST_F(ProtocolTest, IndexIsMergedOnlyAfterTheLastPage) {
  Control(FoldersMsg("devP", {"f1"}));
  Control(IndexPage("f1", {MakeEntry("a.txt", {{"devP", 1}})}, 5, true));
  peer_->Clear();
  Control(R"({"t":"sync-changed","folderId":"f1","seq":5})");
  EXPECT_EQ(peer_->Sent("sync-index-request").size(), 1u) << "seq recorded before the last page";
  Control(IndexPage("f1", {MakeEntry("b.txt", {{"devP", 2}})}, 5, false));
  peer_->Clear();
  Control(R"({"t":"sync-changed","folderId":"f1","seq":5})");
  EXPECT_TRUE(peer_->Sent().empty());
  Control(R"({"t":"sync-changed","folderId":"f1","seq":6})");
  auto req = peer_->Sent("sync-index-request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], R"({"t":"sync-index-request","folderId":"f1","since":5})");
  auto pending = e_->Transfers().Pending();
  EXPECT_EQ(pending["f1"].size(), 2u);
}

// A member whose sequence numbers went back below what was merged from it (it
// lost its index, or it was restored) hands out old numbers for new changes;
// only its whole index holds them. Its whole index, once merged, sets the mark
// to what it holds now, lower or not. Answers name the request they answer;
// senders that leave that out are read as before.
TEST_F(ProtocolTest, AMemberWhoseNumbersWentBackIsAskedForItsWholeIndex) {
  auto page = [](uint64_t seq, std::optional<uint64_t> since) {
    std::string p = IndexPage("f1", {}, seq);
    if (since) p.insert(p.size() - 1, ",\"since\":" + std::to_string(*since));
    return p;
  };
  auto changed = [](uint64_t seq) {
    return R"({"t":"sync-changed","folderId":"f1","seq":)" + std::to_string(seq) + "}";
  };
  auto request = [](uint64_t since) {
    return R"({"t":"sync-index-request","folderId":"f1","since":)" + std::to_string(since) + "}";
  };
  struct Case {
    const char* Name;
    std::vector<std::string> From;  // what the member sends once 10 was merged from it
    std::vector<std::string> Want;  // the requests sent back
    uint64_t Mark;                  // and what was merged from it then
  };
  const Case cases[] = {
      {"a change above the mark", {changed(12)}, {request(10)}, 10},
      {"a change at the mark", {changed(10)}, {}, 10},
      {"a change below the mark", {changed(3)}, {request(0)}, 10},
      {"an answer below what was asked", {page(4, 10)}, {request(0)}, 10},
      {"an answer above what was asked", {page(14, 10)}, {}, 14},
      {"an older sender's answer below the mark", {page(4, std::nullopt)}, {}, 10},
      {"the whole index, lower", {changed(3), page(4, 0)}, {request(0)}, 4},
      {"an answer asked before the whole index came", {page(4, 0), page(14, 10)}, {request(4)}, 4},
  };
  Control(FoldersMsg("devP", {"f1"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Control(page(10, 0));
    peer_->Clear();
    for (const auto& m : c.From) Control(m);
    EXPECT_EQ(peer_->Sent("sync-index-request"), c.Want);
    peer_->Clear();
    Control(changed(c.Mark + 1));
    EXPECT_EQ(peer_->Sent("sync-index-request"), std::vector<std::string>{request(c.Mark)});
  }
  // This side's answers name the request.
  peer_->Clear();
  Control(request(7));
  auto answers = peer_->Sent("sync-index");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(DecodeIndex(answers[0]).value().Since, 7u);
}

TEST_F(ProtocolTest, HostileIndexEntriesAreSkipped) {
  const std::string outside = dir_ / "outside";
  // Before the device is known nothing is applied.
  Control(IndexPage("f1", {MakeEntry("early.txt", {{"devP", 1}})}));
  Control(FoldersMsg("devP", {"f1"}));
  index::Entry big = MakeEntry("big.txt", {});
  for (int i = 0; i < 65; i++) big.Version["d" + std::to_string(i)] = 1;
  const std::vector<index::Entry> bad = {
      MakeEntry("../outside/x.txt", {{"devP", 1}}),
      MakeEntry("/etc/passwd", {{"devP", 1}}),
      MakeEntry("a/../../x", {{"devP", 1}}),
      MakeEntry(".trelm-sync-trash/x", {{"devP", 1}}),
      MakeEntry("x.trelmsync-part", {{"devP", 1}}),
      MakeEntry(std::string(500, 'n'), {{"devP", 1}}),
      MakeEntry("noversion.txt", {}),
      big,
      MakeEntry("shortroot.txt", {{"devP", 1}}, 'Q', 5),
  };
  auto shortRoot = bad;
  shortRoot.back().Root = "abc";
  Control(IndexPage("f1", shortRoot));
  Control(IndexPage("unknown", {MakeEntry("u.txt", {{"devP", 1}})}));
  Control(R"({"t":"sync-index","folderId":"f1","entries":[{"path":5}],"seq":1,"more":false})");
  Control(R"({"t":"sync-index","folderId":"f1","entries":"x","seq":1,"more":false})");
  // Hostile piece-protocol traffic for 20,001 files is dropped without harm.
  for (int i = 0; i < 20001; i++) {
    Control(R"({"t":"have","fileId":"s)" + std::to_string(i) + R"(","all":true})");
  }
  e_->OnBulk(peer_, false, "xy");
  e_->OnBulk(peer_, true, "{\"t\":\"piece\",\"requestId\":1,\"size\":99999999999}");

  for (const auto& [id, paths] : e_->Transfers().Pending()) {
    for (const auto& p : paths) ADD_FAILURE() << "queued " << p;
  }
  EXPECT_TRUE(IndexOf(*e_, "f1").empty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(dir_ / "state/index-unknown.json"));

  Control(IndexPage("f1", {MakeEntry("ok.txt", {{"devP", 1}})}));
  EXPECT_TRUE(e_->Transfers().Wanted("f1", "ok.txt"));
}

TEST_F(ProtocolTest, IncomingFilesAreRecordedAndWithdrawn) {
  Control(FoldersMsg("devP", {"f1"}));
  std::string many = R"({"t":"sync-incoming","folderId":"f1","files":[)";
  for (int i = 0; i < 1001; i++) {
    many += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","size":1})";
  }
  Control(many + "]}");
  EXPECT_EQ(e_->Status().Folders[0].Incoming, 0);

  Control(
      R"({"t":"sync-incoming","folderId":"f1","files":[{"path":"a.txt","size":3},{"path":"../b","size":1}]})");
  EXPECT_EQ(e_->Status().Folders[0].Incoming, 2);
  auto full = dir_ / "sync/a.txt";
  EXPECT_EQ(shell_->Calls(), std::vector<std::string>{"coming " + full});
  shell_->Clear();
  Control(R"({"t":"sync-incoming","folderId":"f1","files":[]})");
  EXPECT_EQ(e_->Status().Folders[0].Incoming, 0);
  EXPECT_EQ(shell_->Calls(), std::vector<std::string>{"gone " + full});
}

TEST_F(ProtocolTest, CloudOffersPassOnlyFromKnownDevices) {
  e_.reset();
  std::vector<std::string> got;
  auto c = OneFolder(dir_, "devA");
  c.CloudOffer = R"({"t":"cloud-config","x":1})";
  c.OnCloudOffer = [&](const std::string& m) { got.push_back(m); };
  Make(std::move(c));
  const std::string offer = R"({"t":"cloud-config","bucket":"b"})";
  Control(offer);  // device unknown yet
  Control(FoldersMsg("devP", {}));
  EXPECT_EQ(peer_->Sent("cloud-config").size(), 1u);
  Control(FoldersMsg("devP", {}));
  EXPECT_EQ(peer_->Sent("cloud-config").size(), 1u) << "the offer goes once";
  Control(offer);
  Control(R"({"t":"cloud-config","pad":")" + std::string(8200, 'x') + "\"}");
  // A web visitor neither gets the offer (it holds the secret) nor makes one.
  auto web = std::make_shared<RecordingPeer>("web");
  e_->OnPeerReady(web);
  const std::string hello =
      R"({"t":"sync-folders","device":"page","deviceName":"visitor","web":true,"folders":[]})";
  e_->OnControl(web, "sync-folders", hello);
  e_->OnControl(web, "cloud-config", R"({"t":"cloud-config","bucket":"theirs"})");
  EXPECT_TRUE(web->Sent("cloud-config").empty());
  EXPECT_EQ(got, std::vector<std::string>{offer});
}

class AcceptTest : public ProtocolTest {
 protected:
  void SetUp() override {
    auto c = OneFolder(dir_, "devA");
    c.AcceptRoot = dir_ / "accept";
    c.OnFoldersChanged = [this](const std::vector<FolderConfig>& all) { lists_.push_back(all); };
    Make(std::move(c));
  }
  void Offer(const std::string& id, const std::string& name, const std::string& device = "devP") {
    Control(R"({"t":"sync-folders","device":)" + base::JsonQuote(device) +
            R"(,"folders":[{"folderId":)" + base::JsonQuote(id) + R"(,"name":)" +
            base::JsonQuote(name) + R"(,"access":"read"}]})");
  }
  std::string PathOf(const std::string& id) {
    for (const auto& f : e_->Folders()) {
      if (f.ID == id) return f.Path;
    }
    return "";
  }
  std::vector<std::vector<FolderConfig>> lists_;
};

TEST_F(AcceptTest, SameNamesGetNumberedAndEmptyDirectoriesAreReused) {
  fs::create_directories(dir_ / "accept/Busy");
  WriteFile(dir_ / "accept/Busy/x", "x");
  fs::create_directories(dir_ / "accept/Empty");
  Offer("id1", "N");
  Offer("id2", "N");
  Offer("id3", "Busy");
  Offer("id4", "Empty");
  Offer("id5", "a/b");
  Offer("id6", "");
  EXPECT_EQ(PathOf("id1"), dir_ / "accept/N");
  EXPECT_EQ(PathOf("id2"), dir_ / "accept/N (2)");
  EXPECT_EQ(PathOf("id3"), dir_ / "accept/Busy (2)");
  EXPECT_EQ(PathOf("id4"), dir_ / "accept/Empty");
  EXPECT_EQ(PathOf("id5"), dir_ / "accept/a_b");
  EXPECT_EQ(PathOf("id6"), dir_ / "accept/Shared");
  EXPECT_TRUE(fs::is_directory(dir_ / "accept/N (2)"));
  ASSERT_EQ(lists_.size(), 6u);
  EXPECT_EQ(lists_.back().size(), 7u);
  for (const auto& f : lists_.back()) {
    if (f.ID != "f1") {
      EXPECT_EQ(f.Access, "") << "the offered access is not used";
    }
  }
  // Each accepted folder is requested, and the new folder list goes to the peer.
  EXPECT_EQ(peer_->Sent("sync-index-request").size(), 6u);
  EXPECT_GE(peer_->Sent("sync-folders").size(), 7u);
}

TEST_F(AcceptTest, OffersFromOneDeviceAreBounded) {
  // A member offering folders without end gets a few accepted per minute; another
  // device's offers are counted apart.
  for (int i = 0; i < 20; i++) Offer("p" + std::to_string(i), "P" + std::to_string(i));
  EXPECT_EQ(e_->Folders().size(), 1 + kMaxAcceptedPerMinute);
  for (int i = 0; i < 3; i++) Offer("q" + std::to_string(i), "Q" + std::to_string(i), "devQ");
  EXPECT_EQ(e_->Folders().size(), 1 + kMaxAcceptedPerMinute + 3);
  size_t dirs = 0;
  for (const auto& d : fs::directory_iterator(dir_ / "accept")) dirs += d.is_directory();
  EXPECT_EQ(dirs, kMaxAcceptedPerMinute + 3) << "refused offers leave nothing on disk";
}

TEST_F(AcceptTest, UnsafeIdsAndMissingAcceptRootAcceptNothing) {
  Offer("../../evil", "E");
  Offer("a/b", "E");
  EXPECT_TRUE(lists_.empty());
  EXPECT_FALSE(fs::exists(dir_ / "evil.json"));
  EXPECT_FALSE(fs::exists(dir_ / "accept/E"));

  e_.reset();
  Make(OneFolder(dir_, "devA"));  // no accept root
  Offer("id1", "N");
  EXPECT_EQ(e_->Folders().size(), 1u);
  EXPECT_TRUE(peer_->Sent("sync-index-request").empty());
}

TEST_F(AcceptTest, FoldersStoppedHereAreNotAcceptedAgain) {
  e_.reset();
  auto c = OneFolder(dir_, "devA");
  c.AcceptRoot = dir_ / "accept";
  c.Declined = {"stopped1"};
  Make(std::move(c));
  Offer("stopped1", "Photos");
  Offer("other", "Photos");
  EXPECT_EQ(PathOf("stopped1"), "");
  EXPECT_EQ(PathOf("other"), dir_ / "accept/Photos");
  EXPECT_EQ(peer_->Sent("sync-index-request").size(), 1u);
}

TEST_F(ProtocolTest, StatusWithoutPeersOrFolders) {
  Config c;
  c.DeviceID = "devA";
  c.StateDir = dir_ / "state2";
  auto empty = MustNew(c);
  EXPECT_EQ(
      empty->Status().Json(),
      R"({"devices":null,"folders":null,"pending":0,"relayUsed":0,"relayLimit":0,)"
      R"("cloud":{"enabled":false,"stored":0,"pending":0,"incoming":0},"served":0,"servedBytes":0})");
  EXPECT_EQ(empty->Configuration().Settle, 500ms);
  EXPECT_EQ(empty->Configuration().FullScanEvery, 10min);
}

}  // namespace
}  // namespace veltrane::engine::testing
