// The storage mirror against a real S3-compatible server (s3rver on loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/http/client.h"
#include "bucket/client.h"
#include "engine/cloud_journal.h"
#include "engine/cloud_messages.h"
#include "harness.h"
#include "pcp/digest.h"
#include "support/s3rver.h"

namespace veltrane::engine::testing {
namespace {

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_ = std::make_unique<veltrane::testing::S3rverProcess>(dir_.Path(),
                                                             std::vector<std::string>{"test"});
    ASSERT_TRUE(s3_->Ready());
    client_ = MakeClient("test");
  }
  std::shared_ptr<bucket::Client> MakeClient(const std::string& bucket) {
    auto c = bucket::Client::New({s3_->Endpoint(), "", bucket, "backup", "S3RVER", "S3RVER"});
    EXPECT_TRUE(c) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  Config WithCloud(const std::string& sub, std::shared_ptr<bucket::Client> client) {
    Config c = OneFolder(dir_, "A", "", "f1", "Photos");
    c.StateDir = dir_ / (sub + "/state");
    c.Folders[0].Path = dir_ / (sub + "/sync");
    c.Cloud = std::move(client);
    c.CloudUpload = true;
    return c;
  }
  std::string Object(const std::string& key) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto got = client_->GetBytes(ctx, key, 0, -1, 1 << 20);
    return got ? *got : "<" + got.error().Text() + ">";
  }
  bool Stored(Engine& e, int64_t n) {
    auto c = e.Status().Cloud;
    return c.Stored == n && c.Pending == 0;
  }

  TempDir dir_;
  std::unique_ptr<veltrane::testing::S3rverProcess> s3_;
  std::shared_ptr<bucket::Client> client_;
};

TEST_F(CloudTest, FilesAndPieceListsAreStoredAndDeletionsRemoveTheirObjects) {
  WriteFile(dir_ / "a/sync/a/b.txt", "hello storage");
  WriteFile(dir_ / "a/sync/keep.txt", "kept");
  auto e = MustNew(WithCloud("a", client_));
  Running run(e);
  ASSERT_TRUE(WaitFor([&] { return Stored(*e, 2); }, 30s)) << e->Status().Json();

  const std::string key = "backup/Photos-f1/a/b.txt";
  EXPECT_EQ(Object(key), "hello storage");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  auto head = client_->Head(ctx, key);
  ASSERT_TRUE(head);
  auto h = pcp::HashFile(dir_ / "a/sync/a/b.txt");
  ASSERT_TRUE(h);
  EXPECT_EQ(head->Meta["root"], h->Root);
  EXPECT_EQ(head->Meta["piece-size"], std::to_string(h->PieceSize));
  auto manifest =
      base::ParseJson(Object("backup/.veltrane/pieces/" + pcp::FileID(h->Root) + ".json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["root"], h->Root);
  EXPECT_EQ((*manifest)["size"], 13);
  EXPECT_EQ((*manifest)["hashes"].size(), 1u);

  fs::remove(dir_ / "a/sync/a/b.txt");
  ASSERT_TRUE(WaitFor([&] { return Stored(*e, 1); }, 30s)) << e->Status().Json();
  auto gone = client_->Head(ctx, key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(Object("backup/Photos-f1/keep.txt"), "kept");
}

TEST_F(CloudTest, AnObjectWithTheSameRootCountsAsStoredAndARecordOfAnotherBucketDoesNot) {
  WriteFile(dir_ / "a/sync/same.txt", "same content");
  WriteFile(dir_ / "a/sync/new.txt", "new content");
  auto h = pcp::HashFile(dir_ / "a/sync/same.txt");
  ASSERT_TRUE(h);
  // Another device stored this content already (its bytes stand in for it here).
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
  ASSERT_TRUE(client_->PutBytes(ctx, "backup/Photos-f1/same.txt", "put by another device",
                                {{"root", h->Root}}, "text/plain"));
  // A record left from another bucket claims both files are stored.
  fs::create_directories(dir_ / "a/state");
  WriteFile(dir_ / "a/state/cloud-f1.json",
            R"({"bucket":"https://elsewhere.example other ","files":{"same.txt":")" + h->Root +
                R"(","new.txt":"x"}})");

  auto e = MustNew(WithCloud("a", client_));
  Running run(e);
  ASSERT_TRUE(WaitFor([&] { return Stored(*e, 2); }, 30s)) << e->Status().Json();
  EXPECT_EQ(Object("backup/Photos-f1/same.txt"), "put by another device");
  EXPECT_EQ(Object("backup/Photos-f1/new.txt"), "new content");
  auto record = base::ParseJson(ReadText(dir_ / "a/state/cloud-f1.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["files"].size(), 2u);
  EXPECT_EQ((*record)["bucket"].get<std::string>().find("elsewhere"), std::string::npos);
}

TEST_F(CloudTest, ABucketThatRefusesShowsOneErrorAndLeavesTheFilesAlone) {
  WriteFile(dir_ / "a/sync/x.txt", "stay as you are");
  auto e = MustNew(WithCloud("a", MakeClient("no-such-bucket")));
  Running run(e);
  ASSERT_TRUE(WaitFor([&] { return !e->Status().Cloud.Error.empty(); }, 30s));
  auto c = e->Status().Cloud;
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Stored, 0);
  EXPECT_NE(c.Error.find("storage answered 404"), std::string::npos) << c.Error;
  EXPECT_EQ(ReadText(dir_ / "a/sync/x.txt"), "stay as you are");

  // Without storage the report is all zero.
  auto plain = MustNew(OneFolder(dir_, "B"));
  auto z = plain->Status().Cloud;
  EXPECT_FALSE(z.Enabled);
  EXPECT_EQ(z.Stored + z.Pending + z.Incoming, 0);
}

// An entry of a file as a device that holds it would announce it.
index::Entry EntryOf(const std::string& full, const std::string& rel) {
  auto h = pcp::HashFile(full);
  EXPECT_TRUE(h);
  index::Entry e = MakeEntry(rel, {{"A", 1}});
  e.Size = h->Size;
  e.Root = h->Root;
  e.PieceSize = h->PieceSize;
  return e;
}

TEST_F(CloudTest, AFileWhoseHolderIsOfflineComesFromTheBucket) {
  // Two files that a device mirrored before it went offline: one with its piece
  // list stored beside it (read piece by piece), one without (read whole and
  // checked by its root).
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 % 251);
  WriteFile(dir_ / "src/big.bin", big);
  WriteFile(dir_ / "src/small.txt", "no piece list");
  auto bigE = EntryOf(dir_ / "src/big.bin", "big.bin");
  auto smallE = EntryOf(dir_ / "src/small.txt", "small.txt");
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  for (const auto& e : {bigE, smallE}) {
    ASSERT_TRUE(client_->PutFile(ctx, "backup/Photos-f1/" + e.Path, dir_ / ("src/" + e.Path),
                                 {{"root", e.Root}, {"piece-size", std::to_string(e.PieceSize)}}));
  }
  auto hashes = pcp::HashFile(dir_ / "src/big.bin");
  base::OrderedJson m;
  m["hashes"] = hashes->Hashes;
  m["pieceSize"] = bigE.PieceSize;
  m["root"] = bigE.Root;
  m["size"] = bigE.Size;
  ASSERT_TRUE(client_->PutBytes(ctx, "backup/.veltrane/pieces/" + pcp::FileID(bigE.Root) + ".json",
                                m.dump(), {}, "application/json"));

  auto e = MustNew(WithCloud("b", client_));
  Running run(e);
  auto holder = std::make_shared<RecordingPeer>("A");
  e->OnPeerReady(holder);
  e->OnControl(holder, "sync-folders", FoldersMsg("A", {"f1"}));
  e->OnControl(holder, "sync-index", IndexPage("f1", {bigE, smallE}));
  e->OnPeerGone(holder);
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ / "b/sync/big.bin") == big; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ / "b/sync/small.txt") == "no piece list"; }, 30s));
}

TEST_F(CloudTest, APageOnlyReachableThroughTheRelayUploadsThroughTheMailbox) {
  auto e = MustNew(WithCloud("b", client_));
  Running run(e);
  const std::string content = "uploaded by a visitor";
  WriteFile(dir_ / "page/new.txt", content);
  auto entry = EntryOf(dir_ / "page/new.txt", "new.txt");
  const std::string fid = pcp::FileID(entry.Root);

  auto page = std::make_shared<RecordingPeer>("page");
  page->SetRelayed(true);
  std::weak_ptr<Engine> weak = e;
  page->Respond([&, weak](const std::string& msg) {
    if (TypeOf(msg) != "manifest-request") return;
    if (auto eng = weak.lock()) {
      eng->OnControl(page, "manifest",
                     R"({"t":"manifest","fileId":")" + fid + R"(","hashes":[")" +
                         pcp::PieceHash(content) + R"("]})");
    }
  });
  auto other = std::make_shared<RecordingPeer>("other");
  other->SetRelayed(true);
  for (const auto& p : {page, other}) {
    e->OnPeerReady(p);
    e->OnControl(
        p, "sync-folders",
        R"({"t":"sync-folders","device":")" + p->ID() +
            R"(","deviceName":"visitor","web":true,"folders":[{"folderId":"f1","name":"Docs"}]})");
  }
  e->OnControl(page, "sync-index", IndexPage("f1", {entry}));

  // The page is given a write link into the mailbox; a page that was not given
  // one cannot report an upload.
  ASSERT_TRUE(WaitFor([&] { return !page->Sent("cloud-put").empty(); }, 20s));
  auto put = *base::ParseJson(page->Sent("cloud-put")[0]);
  EXPECT_EQ(put["fileId"], fid);
  e->OnControl(other, "cloud-put-done", R"({"t":"cloud-put-done","fileId":")" + fid + R"("})");
  EXPECT_EQ(e->Status().Cloud.Incoming, 0);

  auto upload = [&](const std::string& body) {
    base::http::ClientRequest req;
    req.Method = "PUT";
    req.Url = put["url"];
    req.Body = body;
    req.HasBody = true;
    auto res = base::http::Fetch(base::Context::Background(), req);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->Status, 200) << res->Body;
  };
  const std::string mailbox = "backup/.veltrane/incoming/" + fid;

  // Other bytes than announced: nothing is installed and the object goes.
  upload("something else entirely");
  e->OnControl(page, "cloud-put-done", R"({"t":"cloud-put-done","fileId":")" + fid + R"("})");
  ASSERT_TRUE(WaitFor([&] { return Object(mailbox).rfind("<storage answered 404", 0) == 0; }, 20s))
      << Object(mailbox);
  EXPECT_FALSE(fs::exists(dir_ / "b/sync/new.txt"));
  EXPECT_EQ(e->Status().Cloud.Incoming, 0);

  // The announced bytes are taken, and the mailbox is emptied.
  upload(content);
  e->OnControl(page, "cloud-put-done", R"({"t":"cloud-put-done","fileId":")" + fid + R"("})");
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ / "b/sync/new.txt") == content; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return Object(mailbox).rfind("<storage answered 404", 0) == 0; }, 20s));
  EXPECT_EQ(e->Status().Cloud.Incoming, 0);
}

TEST_F(CloudTest, ARelayedHolderHandsOutReadLinksInsteadOfSpendingTheRelay) {
  // The holder mirrors into the bucket; the other device has no storage of its
  // own and reaches the holder only through the relay.
  std::string data(2 << 20, 'r');
  data[12345] = 'x';
  WriteFile(dir_ / "a/sync/doc.bin", data);
  auto holder = MustNew(WithCloud("a", client_));
  Running holderRun(holder);
  ASSERT_TRUE(WaitFor([&] { return Stored(*holder, 1); }, 30s)) << holder->Status().Json();

  Config bc = WithCloud("b", nullptr);
  auto taker = MustNew(bc);
  Running takerRun(taker);
  Link link(holder, taker, "holder", "taker");
  link.ASeesB().SetRelayed(true);
  link.BSeesA().SetRelayed(true);
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ / "b/sync/doc.bin") == data; }, 40s));
  EXPECT_EQ(holder->Status().ServedBytes, 0u);  // no piece went through the relay
}

TEST_F(CloudTest, AWriteLinkHoldsTheWantedFilesSizeWhateverThePageAsks) {
  // A client whose clock stands still signs the same link twice alike.
  const auto at = std::chrono::system_clock::now();
  auto still = bucket::Client::New({s3_->Endpoint(), "", "test", "backup", "S3RVER", "S3RVER"},
                                   [at] { return at; });
  ASSERT_TRUE(still);
  auto e = MustNew(WithCloud("b", *still));
  Running run(e);
  const std::string content = "the file the device waits for";
  WriteFile(dir_ / "page/new.txt", content);
  auto entry = EntryOf(dir_ / "page/new.txt", "new.txt");
  const std::string fid = pcp::FileID(entry.Root);
  auto page = std::make_shared<RecordingPeer>("page");
  e->OnPeerReady(page);
  e->OnControl(page, "sync-folders",
               R"({"t":"sync-folders","device":"page","deviceName":"visitor","web":true,)"
               R"("folders":[{"folderId":"f1","name":"Docs"}]})");
  e->OnControl(page, "sync-index", IndexPage("f1", {entry}));
  ASSERT_TRUE(WaitFor([&] { return e->Transfers().Wanted("f1", "new.txt"); }, 10s));

  // The page asks for a link of 5 GiB; the link fixes the size of the file waited for.
  e->OnControl(page, "cloud-put-request",
               R"({"t":"cloud-put-request","fileId":")" + fid + R"(","size":5368709120})");
  ASSERT_TRUE(WaitFor([&] { return !page->Sent("cloud-put").empty(); }, 10s));
  const std::string url = (*base::ParseJson(page->Sent("cloud-put")[0]))["url"];
  auto signedFor = [&](int64_t size) {
    return (*still)->Presign("PUT", "backup/.veltrane/incoming/" + fid, std::chrono::hours(1),
                             {{"content-length", std::to_string(size)}});
  };
  EXPECT_EQ(url, signedFor(entry.Size));
  EXPECT_NE(url, signedFor(5368709120));
}

TEST_F(CloudTest, ReadLinksAreTakenOnlyFromTheMembersAsked) {
  // A file in the bucket that a relayed holder hands out links for; another member,
  // not asked, answers first with links to a listener of the test.
  WriteFile(dir_ / "src/doc.txt", "linked content");
  auto entry = EntryOf(dir_ / "src/doc.txt", "doc.txt");
  const std::string fid = pcp::FileID(entry.Root);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(client_->PutFile(ctx, "backup/real", dir_ / "src/doc.txt", {}));
  base::OrderedJson m;
  m["hashes"] = pcp::HashFile(dir_ / "src/doc.txt")->Hashes;
  ASSERT_TRUE(client_->PutBytes(ctx, "backup/real.json", m.dump(), {}, "application/json"));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  const int64_t until = base::NowMillis() + 7200000;
  const std::string real =
      EncodeCloudSource({fid, client_->Presign("GET", "backup/real", 2h),
                         client_->Presign("GET", "backup/real.json", 2h), until});
  const std::string planted = EncodeCloudSource({fid, elsewhere, elsewhere + ".json", until});

  auto e = MustNew(WithCloud("b", nullptr));
  Running run(e);
  auto holder = std::make_shared<RecordingPeer>("holder");
  auto other = std::make_shared<RecordingPeer>("other");
  holder->SetRelayed(true);
  other->SetRelayed(true);
  std::weak_ptr<Engine> weak = e;
  holder->Respond([&, weak](const std::string& msg) {
    if (TypeOf(msg) != "cloud-request") return;
    if (auto eng = weak.lock()) {
      eng->OnControl(other, "cloud-source", planted);
      eng->OnControl(holder, "cloud-source", real);
    }
  });
  for (const auto& p : {holder, other}) {
    e->OnPeerReady(p);
    e->OnControl(p, "sync-folders", FoldersMsg(p->ID(), {"f1"}));
  }
  e->OnControl(holder, "sync-index", IndexPage("f1", {entry}));
  EXPECT_TRUE(WaitFor([&] { return ReadText(dir_ / "b/sync/doc.txt") == "linked content"; }, 30s));
  EXPECT_TRUE(other->Sent("cloud-request").empty());
  const int came = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(came, 0) << "the planted link was followed";
  if (came >= 0) ::close(came);
  ::close(listener);
}

TEST_F(CloudTest, AMailboxObjectIsDeletedInTimeAlsoAfterARestart) {
  // A write link handed out before a restart: the object its page uploads goes
  // once the link has long expired, though the mirror that handed it out is gone.
  const std::string fid = "s" + std::string(40, 'a');
  auto now = std::make_shared<std::atomic<int64_t>>(base::NowMillis());
  auto mirror = [&] {
    CloudMirror::Hooks h;
    h.Folders = [] { return std::vector<std::shared_ptr<FolderState>>{}; };
    h.StateDir = dir_ / "m/state";
    h.Now = [now] { return now->load(); };
    return std::make_unique<CloudMirror>(client_, false, std::move(h));
  };
  auto first = mirror();
  first->Handed(fid);
  const std::string key = first->IncomingKey(fid);
  first.reset();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(client_->PutBytes(ctx, key, "uploaded after the restart", {}, "text/plain"));

  auto second = mirror();
  second->Pass(ctx);
  EXPECT_EQ(Object(key), "uploaded after the restart") << "kept while the link may be used";
  *now += std::chrono::duration_cast<std::chrono::milliseconds>(kMailboxLife).count() + 1000;
  second->Pass(ctx);
  EXPECT_EQ(Object(key).rfind("<storage answered 404", 0), 0u) << Object(key);
}

// A mirror of one folder whose index the test writes itself, as the scan would.
class CloudRecordTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto index = index::Folder::Open(dir_ / "m/index-f1.json", "f1", "Docs");
    ASSERT_TRUE(index);
    folder_ = std::make_shared<FolderState>();
    folder_->Cfg = {"f1", "Photos", dir_ / "m/sync", {}, "", ""};
    folder_->Index = *index;
    fs::create_directories(dir_ / "m/state");
  }
  // Writes the file and records it; none: records its deletion.
  std::string Put(const std::string& rel, std::optional<std::string> content) {
    index::Entry e = MakeEntry(rel, {{"A", ++version_}});
    if (content) {
      WriteFile(dir_ / ("m/sync/" + rel), *content);
      auto h = pcp::HashFile(dir_ / ("m/sync/" + rel));
      EXPECT_TRUE(h);
      e.Size = h->Size;
      e.Root = h->Root;
      e.PieceSize = h->PieceSize;
    } else {
      e.Size = 0;
      e.Root.clear();
      e.PieceSize = 0;
      e.Deleted = true;
    }
    folder_->Index->Put(e, 0);
    return e.Root;
  }
  std::unique_ptr<CloudMirror> Mirror(std::shared_ptr<bucket::Client> client) {
    CloudMirror::Hooks h;
    h.Folders = [f = folder_] { return std::vector<std::shared_ptr<FolderState>>{f}; };
    h.HashesFor = [](const std::string&) { return std::nullopt; };
    h.UnchangedOnDisk = [](const FolderState&, const std::optional<index::Record>&) {
      return true;
    };
    h.StateDir = dir_ / "m/state";
    return std::make_unique<CloudMirror>(std::move(client), true, std::move(h));
  }
  std::string Identity() const {
    const auto& c = client_->Configuration();
    return c.Endpoint + " " + c.Bucket + " " + c.Prefix;
  }

  std::shared_ptr<FolderState> folder_;
  uint64_t version_ = 0;
  const std::string snapshot_ = dir_ / "m/state/cloud-f1.json";
  const std::string journal_ = dir_ / "m/state/cloud-f1.journal";
};

TEST_F(CloudRecordTest, AChangeIsAppendedToTheJournalAndARestartReadsSnapshotAndJournal) {
  for (int i = 0; i < 20; i++) Put("f" + std::to_string(i) + ".txt", "first " + std::to_string(i));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto mirror = Mirror(client_);
  mirror->Pass(ctx);
  ASSERT_EQ(mirror->Status().Stored, 20) << mirror->Status().Error;
  const std::string snapshot = ReadText(snapshot_);
  struct stat before {};
  ASSERT_EQ(::stat(snapshot_.c_str(), &before), 0);
  const auto journal = fs::exists(journal_) ? fs::file_size(journal_) : 0;

  const std::string root = Put("f3.txt", "changed");
  Put("f4.txt", std::nullopt);
  mirror->Pass(ctx);
  EXPECT_EQ(Object("backup/Photos-f1/f3.txt"), "changed");
  EXPECT_EQ(Object("backup/Photos-f1/f4.txt").rfind("<storage answered 404", 0), 0u);
  EXPECT_EQ(ReadText(snapshot_), snapshot);
  struct stat after {};
  ASSERT_EQ(::stat(snapshot_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  const auto grown = fs::file_size(journal_);
  EXPECT_GT(grown, journal);
  EXPECT_LT(grown, journal + 256);
  mirror.reset();  // no clean stop: the change is in the journal alone

  // A client the bucket refuses: any request for a file taken for unstored would
  // show as the error.
  auto refused = bucket::Client::New({s3_->Endpoint(), "", "test", "backup", "nobody", "nobody"});
  ASSERT_TRUE(refused);
  auto again = Mirror(*refused);
  again->Pass(ctx);
  EXPECT_EQ(again->Status().Stored, 19);
  EXPECT_EQ(again->Status().Error, "");

  // A clean stop writes the snapshot, and the journal starts afresh after it.
  auto stopped = base::Context::WithCancel(base::Context::Background());
  stopped->Cancel();
  again->Run(stopped);
  auto record = base::ParseJson(ReadText(snapshot_));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["files"].size(), 19u);
  EXPECT_EQ((*record)["files"]["f3.txt"], root);
  auto rest =
      DecodeCloudJournal(ReadText(journal_), index::MarkOf(ReadText(snapshot_)), Identity());
  EXPECT_TRUE(rest.Matches);
  EXPECT_TRUE(rest.Changes.empty());
}

TEST_F(CloudRecordTest, AFailedUploadIsTriedAgainAtTheNextPass) {
  Put("a.txt", "here");
  Put("late.txt", "written later");
  fs::remove(dir_ / "m/sync/late.txt");  // gone while the pass reads it
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto mirror = Mirror(client_);
  mirror->Pass(ctx);
  EXPECT_EQ(mirror->Status().Stored, 1);
  EXPECT_NE(mirror->Status().Error, "");

  WriteFile(dir_ / "m/sync/late.txt", "written later");
  mirror->Pass(ctx);  // no record changed meanwhile
  EXPECT_EQ(mirror->Status().Stored, 2);
  EXPECT_EQ(mirror->Status().Error, "");
  EXPECT_EQ(Object("backup/Photos-f1/late.txt"), "written later");
}

TEST(CloudStore, AFolderOwnsItsAreaAndALinkToItFindsTheSameOne) {
  auto area = [](std::string name, std::string id, std::string store = "") {
    return StoreName(FolderConfig{std::move(id), std::move(name), "/x", {}, "", std::move(store)});
  };
  EXPECT_EQ(area("Photos", "f1"), "Photos-f1");
  EXPECT_EQ(area("a/b:c", "f1"), "a_b_c-f1");
  EXPECT_EQ(area("x", "f1", ".."), "Shared");
  EXPECT_EQ(area("x", "f1", "Team"), "Team");
  const std::string id(16, 'k');
  for (const std::string& name :
       {std::string(200, 'n'), std::string(40, 'a') + std::string(30, '\xe5')}) {
    std::string got = area(name, id);
    EXPECT_LE(got.size(), 80u);
    EXPECT_TRUE(got.ends_with("-" + id));
    EXPECT_EQ(area("other name", "other id", got), got);
  }
}

TEST(CloudMessages, LinksAndIdsFromPeersAreChecked) {
  const std::string fid = "s" + std::string(40, 'a');
  EXPECT_TRUE(WellFormedFileID(fid));
  for (std::string bad : {std::string("s") + std::string(40, 'A'), fid.substr(1), fid + "0",
                          std::string("../incoming/x")}) {
    EXPECT_FALSE(WellFormedFileID(bad)) << bad;
  }
  auto source = [&](const std::string& url) {
    return DecodeCloudSource(R"({"t":"cloud-source","fileId":")" + fid + R"(","url":")" + url +
                             R"(","manifest":"https://b.example/m","expires":1})");
  };
  EXPECT_TRUE(source("https://b.example/x?X-Amz-Signature=1"));
  EXPECT_TRUE(source("http://127.0.0.1:9000/x"));
  EXPECT_FALSE(source("http://b.example/x"));
  EXPECT_FALSE(source("https:///x"));
  EXPECT_FALSE(source("https://b.example/" + std::string(4096, 'a')));

  auto put = [&](int64_t size) {
    return DecodeCloudPutRequest(R"({"t":"cloud-put-request","fileId":")" + fid + R"(","size":)" +
                                 std::to_string(size) + "}");
  };
  EXPECT_TRUE(put(kMaxMailboxSize));
  EXPECT_FALSE(put(kMaxMailboxSize + 1));
  EXPECT_FALSE(put(-1));
}

}  // namespace
}  // namespace veltrane::engine::testing
