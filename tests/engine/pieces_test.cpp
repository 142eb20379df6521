// The piece protocol against a scripted member: what the serving side sends and
// refuses, and how the requesting side treats lists, markers and chunks that do
// not add up, oversized messages and holdings beyond their limits.
#include <gtest/gtest.h>

#include "engine/piece_messages.h"
#include "harness.h"
#include "pcp/digest.h"
#include "pcp/framing.h"

namespace veltrane::engine::testing {
namespace {

// Content that a test serves itself, with its entry as another device announces it.
struct Content {
  std::string Data;
  pcp::FileHash Hash;
  index::Entry Entry;
  std::string FileID;
};

Content MakeContent(const std::string& path, size_t size, uint32_t seed) {
  Content c;
  c.Data.resize(size);
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1664525u + 1013904223u;
    c.Data[i] = static_cast<char>(seed >> 24);
  }
  size_t at = 0;
  auto h = pcp::HashReader(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        n = std::min(n, c.Data.size() - at);
        std::memcpy(buf, c.Data.data() + at, n);
        at += n;
        return n;
      },
      static_cast<int64_t>(size));
  c.Hash = *h;
  c.Entry = MakeEntry(path, {{"devH", 1}}, 'Q', static_cast<int64_t>(size));
  c.Entry.Root = c.Hash.Root;
  c.Entry.PieceSize = c.Hash.PieceSize;
  c.FileID = pcp::FileID(c.Hash.Root);
  return c;
}

// --- Serving side -------------------------------------------------------------

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed(dir_ / "state", dir_ / "sync", "f1", "p.bin", MakeContent("p", 200000, 1).Data,
         {{"devA", 1}});
    Seed(dir_ / "state", dir_ / "sync", "f1", "empty.txt", "", {{"devA", 1}});
    WriteFile(dir_ / "sync/huge-pieces.bin", MakeContent("q", 300000, 2).Data);
    Record(dir_ / "state", dir_ / "sync", "f1", "huge-pieces.bin", {{"devA", 1}}, int64_t{1} << 40);
    auto c = OneFolder(dir_, "devA");
    c.Relay = meter_;
    e_ = MustNew(c);
    ASSERT_TRUE(e_);
    e_->OnPeerReady(r_);
    Control(FoldersMsg("devR", {"f1"}));
  }
  void Control(std::string_view msg) { e_->OnControl(r_, TypeOf(msg), msg); }
  std::string IDOf(const std::string& rel) {
    return pcp::FileID(pcp::HashFile(dir_ / ("sync/" + rel))->Root);
  }
  // The bulk messages of one answered piece, once its end marker is there.
  std::vector<std::pair<bool, std::string>> Piece(const std::string& id, int64_t index,
                                                  uint32_t rid) {
    r_->Clear();
    Control(EncodePieceRequest(id, index, rid));
    WaitFor(
        [&] {
          auto b = r_->Bulk();
          return !b.empty() && b.back().first && TypeOf(b.back().second) == "piece-end";
        },
        5s);
    return r_->Bulk();
  }
  std::vector<std::string> Rejects(const std::string& id, int64_t index, uint32_t rid) {
    r_->Clear();
    Control(EncodePieceRequest(id, index, rid));
    WaitFor([&] { return !r_->Sent("piece-reject").empty(); }, 5s);
    return r_->Sent("piece-reject");
  }

  TempDir dir_;
  std::shared_ptr<RelayMeter> meter_ = std::make_shared<RelayMeter>("", 1 << 30);
  std::shared_ptr<RecordingPeer> r_ = std::make_shared<RecordingPeer>("r");
  std::shared_ptr<Engine> e_;
};

TEST_F(ServeTest, PiecesTravelInChunksBetweenMarkers) {
  const auto content = MakeContent("p", 200000, 1).Data;
  auto b = Piece(IDOf("p.bin"), 0, 77);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0], (std::pair<bool, std::string>{
                      true, "{\"t\":\"piece\",\"requestId\":77,\"size\":200000}"}));
  std::string got;
  std::vector<size_t> sizes;
  for (size_t i = 1; i < 5; i++) {
    ASSERT_FALSE(b[i].first);
    auto c = pcp::UnframeChunk(b[i].second);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ID, 77u);
    sizes.push_back(c->Data.size());
    got += c->Data;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(got, content);
  EXPECT_EQ(b[5], (std::pair<bool, std::string>{true, "{\"t\":\"piece-end\",\"requestId\":77}"}));

  // An empty file is one empty piece: a marker without size and the end marker.
  auto empty = Piece(IDOf("empty.txt"), 0, 78);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].second, "{\"t\":\"piece\",\"requestId\":78}");
  EXPECT_EQ(empty[1].second, "{\"t\":\"piece-end\",\"requestId\":78}");
  auto st = e_->Status();
  EXPECT_EQ(st.Served, 2u);
  EXPECT_EQ(st.ServedBytes, 200000u);
  EXPECT_EQ(st.RelayUsed, 0) << "a direct member costs no allowance";
}

TEST_F(ServeTest, RequestsForWhatIsNotHereAreRejected) {
  const auto id = IDOf("p.bin");
  struct Case {
    std::string FileID;
    int64_t Index;
  } cases[] = {{id, 1},
               {id, -1},
               {"s" + std::string(40, '0'), 0},
               {"../../etc/passwd", 0},
               {"", 0},
               // A record whose piece size is not the one its size gives: serving it
               // would read the whole file for one piece.
               {IDOf("huge-pieces.bin"), 0}};
  uint32_t rid = 10;
  for (const auto& c : cases) {
    auto rej = Rejects(c.FileID, c.Index, ++rid);
    ASSERT_EQ(rej.size(), 1u) << c.FileID << " " << c.Index;
    EXPECT_EQ(rej[0], EncodePieceReject(rid, "unavailable"));
  }
  // A file changed since it was indexed is not served, nor listed, nor announced.
  WriteFile(dir_ / "sync/p.bin", "changed");
  EXPECT_EQ(Rejects(id, 0, 99)[0], EncodePieceReject(99, "unavailable"));
  Control(EncodeManifestRequest(id));
  Control("{\"t\":\"have-request\",\"fileId\":\"" + id + "\"}");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(r_->Sent("manifest").empty());
  EXPECT_TRUE(r_->Sent("have").empty());
  EXPECT_TRUE(r_->Bulk().empty());
}

TEST_F(ServeTest, PieceListsAndHoldingsOfLocalFiles) {
  const auto id = IDOf("p.bin");
  Control(EncodeManifestRequest(id));
  Control(EncodeManifestRequest("s" + std::string(40, '1')));
  Control("{\"t\":\"have-request\",\"fileId\":\"" + id + "\"}");
  ASSERT_TRUE(
      WaitFor([&] { return r_->Sent("manifest").size() == 1 && r_->Sent("have").size() == 1; }));
  EXPECT_EQ(r_->Sent("manifest")[0],
            EncodeManifest(id, pcp::HashFile(dir_ / "sync/p.bin")->Hashes));
  EXPECT_EQ(r_->Sent("have")[0], "{\"all\":true,\"fileId\":\"" + id + "\",\"t\":\"have\"}");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r_->Sent("manifest").size(), 1u) << "an unknown file gets no answer";
}

TEST_F(ServeTest, RelayedMembersAreLimitedBySizeAndAllowance) {
  // Sparse files on both sides of the relay limit.
  for (auto [rel, size] : {std::pair<const char*, int64_t>{"at.bin", kRelayFileLimit},
                           {"over.bin", kRelayFileLimit + 1}}) {
    WriteFile(dir_ / ("scratch/" + std::string(rel)), "");
    fs::resize_file(dir_ / ("scratch/" + std::string(rel)), static_cast<uintmax_t>(size));
  }
  e_.reset();
  for (const char* rel : {"at.bin", "over.bin"}) {
    fs::create_directories(dir_ / "sync");
    fs::rename(dir_ / ("scratch/" + std::string(rel)), dir_ / ("sync/" + std::string(rel)));
    auto f = index::Folder::Open(dir_ / "state/index-f1.json", "f1", "Docs");
    auto h = pcp::HashFile(dir_ / ("sync/" + std::string(rel)));
    ASSERT_TRUE(f && h);
    struct stat st {};
    ::stat((dir_ / ("sync/" + std::string(rel))).c_str(), &st);
    index::Entry en = MakeEntry(rel, {{"devA", 1}}, 'Q', h->Size);
    en.Root = h->Root;
    en.PieceSize = h->PieceSize;
    (*f)->Put(en, base::TimespecMillis(st.st_mtim));
    ASSERT_TRUE((*f)->Save());
  }
  SetUp();
  r_->SetRelayed(true);
  EXPECT_EQ(Rejects(IDOf("over.bin"), 0, 1)[0], EncodePieceReject(1, "relay_limit"));
  auto b = Piece(IDOf("at.bin"), 199, 2);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0].second, "{\"t\":\"piece\",\"requestId\":2,\"size\":1048576}");
  EXPECT_EQ(meter_->Usage().first, 1048576) << "bytes sent over a relay are counted";
  meter_->Add((1 << 30) - 1048576);
  EXPECT_EQ(Rejects(IDOf("at.bin"), 0, 3)[0], EncodePieceReject(3, "relay_quota"));
}

// A member that takes no bulk data: every send waits until its deadline.
class StalledPeer : public RecordingPeer {
 public:
  using RecordingPeer::RecordingPeer;
  base::Status SendBulk(const base::Ctx& ctx, std::string_view) override { return stall(ctx); }
  base::Status SendBulkText(const base::Ctx& ctx, std::string_view) override { return stall(ctx); }

 private:
  static base::Status stall(const base::Ctx& ctx) {
    while (!ctx->Done()) std::this_thread::sleep_for(10ms);
    return base::Fail(ctx->Err());
  }
};

TEST_F(ServeTest, AMemberThatTakesNothingKeepsOnlyItsOwnRequestsWaiting) {
  auto s = std::make_shared<StalledPeer>("s");
  e_->OnPeerReady(s);
  const auto folders = FoldersMsg("devS", {"f1"});
  e_->OnControl(s, TypeOf(folders), folders);
  const auto id = IDOf("p.bin");
  // Beyond 64 requests waiting or being sent, a member's requests are refused.
  constexpr uint32_t kPer = 64;
  for (uint32_t rid = 1; rid <= kPer + 8; rid++) {
    auto m = EncodePieceRequest(id, 0, rid);
    e_->OnControl(s, TypeOf(m), m);
  }
  ASSERT_TRUE(WaitFor([&] { return s->Sent("piece-reject").size() == 8; }, 5s));
  EXPECT_EQ(s->Sent("piece-reject").front(), EncodePieceReject(kPer + 1, "unavailable"));
  // Another member is served meanwhile.
  auto b = Piece(id, 0, 777);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back().second, "{\"t\":\"piece-end\",\"requestId\":777}");

  // Cancelled requests leave the queue (the first is being sent): kPer - 1 more
  // are taken.
  for (uint32_t rid = 2; rid <= kPer; rid++) {
    auto c = EncodePieceCancel(rid);
    e_->OnControl(s, TypeOf(c), c);
  }
  for (uint32_t rid = kPer + 9; rid <= 2 * kPer + 8; rid++) {
    auto m = EncodePieceRequest(id, 0, rid);
    e_->OnControl(s, TypeOf(m), m);
  }
  ASSERT_TRUE(WaitFor([&] { return s->Sent("piece-reject").size() == 9; }, 5s));
  EXPECT_EQ(s->Sent("piece-reject").back(), EncodePieceReject(2 * kPer + 8, "unavailable"));
}

// --- Requesting side ------------------------------------------------------------

// How the scripted member answers.
enum class Answer {
  kHonest,
  kLonger,
  kHugeMarker,
  kEarlyChunk,
  kReject,
  kOversizedList,
  kWrongList
};

class Hostile {
 public:
  Hostile(Answer how, const Content& c) : how_(how), c_(c) {
    auto cfg = OneFolder(Dir, "devB");
    cfg.Logger = base::Logger(Log);
    E = MustNew(cfg);
    Run = std::make_unique<Running>(E);
    H->Respond([this](const std::string& msg) { answer(msg); });
    E->OnPeerReady(H);
    control(FoldersMsg("devH", {"f1"}));
    control(IndexPage("f1", {c.Entry}));
  }
  ~Hostile() { H->Respond(nullptr); }

  std::string In(std::string_view rel) const { return Dir / ("sync/" + std::string(rel)); }

  TempDir Dir;
  std::shared_ptr<LogCapture> Log = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingPeer> H = std::make_shared<RecordingPeer>("h");
  std::shared_ptr<Engine> E;
  std::unique_ptr<Running> Run;

 private:
  void control(const std::string& msg) { E->OnControl(H, TypeOf(msg), msg); }
  void bulk(bool text, const std::string& m) { E->OnBulk(H, text, m); }
  void later(std::function<void()> fn) { out_.Post(std::move(fn)); }

  void answer(const std::string& msg) {
    auto type = TypeOf(msg);
    if (type == "manifest-request") {
      auto hashes = c_.Hash.Hashes;
      if (how_ == Answer::kOversizedList) {
        later([this] {
          control(EncodeManifest(c_.FileID, std::vector<std::string>(2049, c_.Hash.Hashes[0])));
        });
      }
      if (how_ == Answer::kWrongList) hashes[0] = pcp::PieceHash("other");
      later([this, hashes] { control(EncodeManifest(c_.FileID, hashes)); });
    } else if (type == "piece-request") {
      auto j = *base::ParseJson(msg);
      uint32_t id = j["requestId"].get<uint32_t>();
      int64_t i = j["index"].get<int64_t>();
      std::string data = c_.Data.substr(static_cast<size_t>(i * c_.Entry.PieceSize),
                                        static_cast<size_t>(c_.Entry.PieceSize));
      later([this, id, data] { piece(id, data); });
    }
  }

  void piece(uint32_t id, const std::string& data) {
    auto n = static_cast<int64_t>(data.size());
    switch (how_) {
      case Answer::kReject:
        control(EncodePieceReject(id, std::string(40, 'r') + std::string(60, 'x')));
        return;
      case Answer::kEarlyChunk:
        bulk(false, pcp::FrameChunk(id, data.substr(0, 10)));
        break;
      default:
        break;
    }
    // kLonger announces fewer bytes than it sends; kHugeMarker far more, which the
    // requester must not reserve.
    int64_t announced = how_ == Answer::kLonger       ? n - 10
                        : how_ == Answer::kHugeMarker ? int64_t{512} << 20
                                                      : n;
    bulk(true, pcp::EncodePieceMarker({"piece", id, announced}));
    if (how_ == Answer::kEarlyChunk) {
      bulk(false, pcp::FrameChunk(id, data.substr(10)));
    } else {
      for (size_t at = 0; at < data.size(); at += pcp::kChunkData) {
        bulk(false, pcp::FrameChunk(id, data.substr(at, pcp::kChunkData)));
      }
    }
    bulk(true, pcp::EncodePieceMarker({"piece-end", id, 0}));
  }

  Answer how_;
  const Content& c_;
  base::Serial out_;  // the member's answers, in order
};

TEST(PieceRequests, AnswersThatDoNotAddUpFailThePiece) {
  const auto small = MakeContent("x.bin", 150000, 7);
  const auto two = MakeContent("x.bin", 2 * pcp::kMinPieceSize + 5, 7);
  struct Case {
    Answer How;
    std::string Err;                            // empty: the file arrives
    const testing::Content* Content = nullptr;  // none: the one-piece file
  } cases[] = {
      {Answer::kHonest, ""},
      {Answer::kOversizedList, ""},  // ignored; the list after it is taken
      {Answer::kLonger, "1 of 1 pieces still missing: piece has the wrong length"},
      {Answer::kHugeMarker, "1 of 1 pieces still missing: piece has the wrong length"},
      {Answer::kEarlyChunk, "1 of 1 pieces still missing: piece arrived incomplete"},
      {Answer::kReject, "pieces still missing: refused: " + std::string(40, 'r') + "\""},
      // A one-piece file is checked by its root alone: no list is asked for.
      {Answer::kWrongList, ""},
      {Answer::kWrongList, "the piece list does not match the file", &two},
  };
  for (const auto& k : cases) {
    const Content& c = k.Content ? *k.Content : small;
    Hostile x(k.How, c);
    if (k.Err.empty()) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(x.In("x.bin")) == c.Data; }))
          << static_cast<int>(k.How);
      continue;
    }
    EXPECT_TRUE(WaitFor([&] { return x.Log->Has("fetch failed, will retry", k.Err); }))
        << static_cast<int>(k.How) << "\n"
        << x.Log->Text();
    EXPECT_FALSE(fs::exists(x.In("x.bin")));
    for (const auto& p : fs::recursive_directory_iterator(x.Dir / "sync")) {
      EXPECT_EQ(p.path().filename(), "x.bin.trelmsync-part") << "nothing else is written";
    }
  }
}

TEST(PieceRequests, HoldingsKeepTheirLimits) {
  TempDir dir;
  auto e = MustNew(OneFolder(dir, "devB"));
  auto h = std::make_shared<RecordingPeer>("h");
  e->OnPeerReady(h);
  auto control = [&](const std::string& m) { e->OnControl(h, TypeOf(m), m); };
  control(FoldersMsg("devH", {"f1"}));
  auto root = [](int i) { return pcp::PieceHash("content " + std::to_string(i)); };
  auto has = [&](int i) { return !e->Transfers().Sources(root(i)).empty(); };
  auto have = [&](int i, const std::string& rest) {
    control("{\"t\":\"have\",\"fileId\":\"" + pcp::FileID(root(i)) + "\"," + rest + "}");
  };

  have(1, "\"pieces\":[0,5,4000]");
  EXPECT_TRUE(has(1));
  have(1, "\"pieces\":[]");
  EXPECT_FALSE(has(1)) << "an empty list withdraws the file";
  std::string many = "\"pieces\":[0";
  for (int i = 1; i <= 2048; i++) many += "," + std::to_string(i);
  have(2, many + "]");
  EXPECT_FALSE(has(2)) << "a list of 2049 pieces is ignored";
  have(3, "\"pieces\":null");
  EXPECT_FALSE(has(3));
  control("{\"t\":\"have\",\"fileId\":\"" + std::string(65, 's') + "\",\"all\":true}");
  control("{\"t\":\"have\",\"fileId\":\"\",\"all\":true}");

  // 20,000 files at most per member; withdrawing one makes room again.
  for (int i = 10; i < 20010; i++) have(i, "\"all\":true");
  EXPECT_TRUE(has(20009));
  have(4, "\"all\":true");
  EXPECT_FALSE(has(4)) << "the 20,001st file";
  have(10, "\"pieces\":[]");
  have(4, "\"all\":true");
  EXPECT_TRUE(has(4));
  e->OnPeerGone(h);
  EXPECT_FALSE(has(4));
}

// An engine with one folder whose log is kept, running until destroyed.
struct LoggedEngine {
  LoggedEngine() {
    auto cfg = OneFolder(Dir, "devB");
    cfg.Logger = base::Logger(Log);
    E = MustNew(cfg);
    Run = std::make_unique<Running>(E);
  }
  TempDir Dir;
  std::shared_ptr<LogCapture> Log = std::make_shared<LogCapture>();
  std::shared_ptr<Engine> E;
  std::unique_ptr<Running> Run;
};

TEST(PieceRequests, OutstandingRequestsEndWhenTheMemberLeaves) {
  // The member answers nothing: the download of a one-piece file (which needs no
  // list) waits for its piece, that of a file of three pieces for the piece list.
  // Either wait ends when the member leaves, well before its own deadline.
  struct Case {
    size_t Size;
    std::string WaitsFor;
  } cases[] = {
      {1000, "piece-request"},
      {2 * pcp::kMinPieceSize + 5, "manifest-request"},
  };
  for (const auto& k : cases) {
    LoggedEngine x;
    auto& e = x.E;
    auto& log = x.Log;
    auto h = std::make_shared<RecordingPeer>("h");
    const auto c = MakeContent("x.bin", k.Size, 3);
    e->OnPeerReady(h);
    e->OnControl(h, "sync-folders", FoldersMsg("devH", {"f1"}));
    auto page = IndexPage("f1", {c.Entry});
    e->OnControl(h, "sync-index", page);
    ASSERT_TRUE(WaitFor([&] { return h->Sent(k.WaitsFor).size() == 1; })) << k.WaitsFor;
    e->OnPeerGone(h);
    EXPECT_TRUE(
        WaitFor([&] { return log->Has("fetch failed, will retry", "the device left"); }, 5s))
        << k.WaitsFor << "\n"
        << log->Text();
  }
}

TEST(PieceRequests, RequestsOutToOneMemberAreBoundedAndEndWhenItLeaves) {
  // Seven files of nine pieces from a member that sends piece lists and no pieces:
  // their downloads would ask for 56 pieces at once; 48 requests go out (the
  // serving side takes 64 of one member), the others wait their turn, and all of
  // them end when the member leaves.
  LoggedEngine x;
  auto& e = x.E;
  auto& log = x.Log;
  auto h = std::make_shared<RecordingPeer>("h");
  std::vector<Content> files;
  std::vector<index::Entry> entries;
  for (int i = 0; i < 7; i++) {
    files.push_back(MakeContent("f" + std::to_string(i) + ".bin", 8 * pcp::kMinPieceSize + 1, i));
    entries.push_back(files.back().Entry);
  }
  base::Serial out;
  h->Respond([&](const std::string& msg) {
    if (TypeOf(msg) != "manifest-request") return;
    auto id = (*base::ParseJson(msg))["fileId"].get<std::string>();
    for (const auto& c : files) {
      if (c.FileID != id) continue;
      out.Post([&e, &h, &c] {
        auto m = EncodeManifest(c.FileID, c.Hash.Hashes);
        e->OnControl(h, TypeOf(m), m);
      });
    }
  });
  e->OnPeerReady(h);
  e->OnControl(h, "sync-folders", FoldersMsg("devH", {"f1"}));
  e->OnControl(h, "sync-index", IndexPage("f1", entries));
  ASSERT_TRUE(WaitFor([&] { return h->Sent("piece-request").size() >= 48; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h->Sent("piece-request").size(), 48u);
  h->Close();
  e->OnPeerGone(h);
  EXPECT_TRUE(WaitFor([&] { return log->Count("fetch failed, will retry") == 7; }, 5s))
      << log->Text();
  EXPECT_TRUE(log->Has("fetch failed, will retry", "the device left"));
  h->Respond(nullptr);
}

}  // namespace
}  // namespace veltrane::engine::testing
