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
  std::string data;
  pcp::FileHash hash;
  index::Entry entry;
  std::string FileID;
};

Content MakeContent(const std::string& path, size_t size, uint32_t seed) {
  Content c;
  c.data.resize(size);
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1664525u + 1013904223u;
    c.data[i] = static_cast<char>(seed >> 24);
  }
  size_t at = 0;
  auto h = pcp::HashReader(
      [&](char* buf, size_t n) -> base::Result<size_t> {
        n = std::min(n, c.data.size() - at);
        std::memcpy(buf, c.data.data() + at, n);
        at += n;
        return n;
      },
      static_cast<int64_t>(size));
  c.hash = *h;
  c.entry = MakeEntry(path, {{"devH", 1}}, 'Q', static_cast<int64_t>(size));
  c.entry.Root = c.hash.root;
  c.entry.PieceSize = c.hash.piece_size;
  c.FileID = pcp::FileID(c.hash.root);
  return c;
}

// --- Serving side -------------------------------------------------------------

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed(dir / "state", dir / "sync", "f1", "p.bin", MakeContent("p", 200000, 1).data,
         {{"devA", 1}});
    Seed(dir / "state", dir / "sync", "f1", "empty.txt", "", {{"devA", 1}});
    WriteFile(dir / "sync/huge-pieces.bin", MakeContent("q", 300000, 2).data);
    Record(dir / "state", dir / "sync", "f1", "huge-pieces.bin", {{"devA", 1}}, int64_t{1} << 40);
    auto c = OneFolder(dir, "devA");
    c.Relay = meter;
    e = MustNew(c);
    ASSERT_TRUE(e);
    e->OnPeerReady(r);
    Control(FoldersMsg("devR", {"f1"}));
  }
  void Control(std::string_view msg) { e->OnControl(r, TypeOf(msg), msg); }
  std::string IdOf(const std::string& rel) {
    return pcp::FileID(pcp::HashFile(dir / ("sync/" + rel))->root);
  }
  // The bulk messages of one answered piece, once its end marker is there.
  std::vector<std::pair<bool, std::string>> Piece(const std::string& id, int64_t index,
                                                  uint32_t rid) {
    r->Clear();
    Control(EncodePieceRequest(id, index, rid));
    WaitFor(
        [&] {
          auto b = r->Bulk();
          return !b.empty() && b.back().first && TypeOf(b.back().second) == "piece-end";
        },
        5s);
    return r->Bulk();
  }
  std::vector<std::string> Rejects(const std::string& id, int64_t index, uint32_t rid) {
    r->Clear();
    Control(EncodePieceRequest(id, index, rid));
    WaitFor([&] { return !r->Sent("piece-reject").empty(); }, 5s);
    return r->Sent("piece-reject");
  }

  TempDir dir;
  std::shared_ptr<RelayMeter> meter = std::make_shared<RelayMeter>("", 1 << 30);
  std::shared_ptr<RecordingPeer> r = std::make_shared<RecordingPeer>("r");
  std::shared_ptr<Engine> e;
};

TEST_F(ServeTest, PiecesTravelInChunksBetweenMarkers) {
  const auto content = MakeContent("p", 200000, 1).data;
  auto b = Piece(IdOf("p.bin"), 0, 77);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0], (std::pair<bool, std::string>{
                      true, "{\"t\":\"piece\",\"requestId\":77,\"size\":200000}"}));
  std::string got;
  std::vector<size_t> sizes;
  for (size_t i = 1; i < 5; i++) {
    ASSERT_FALSE(b[i].first);
    auto c = pcp::UnframeChunk(b[i].second);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 77u);
    sizes.push_back(c->data.size());
    got += c->data;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(got, content);
  EXPECT_EQ(b[5], (std::pair<bool, std::string>{true, "{\"t\":\"piece-end\",\"requestId\":77}"}));

  // An empty file is one empty piece: a marker without size and the end marker.
  auto empty = Piece(IdOf("empty.txt"), 0, 78);
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].second, "{\"t\":\"piece\",\"requestId\":78}");
  EXPECT_EQ(empty[1].second, "{\"t\":\"piece-end\",\"requestId\":78}");
  auto st = e->Status();
  EXPECT_EQ(st.served, 2u);
  EXPECT_EQ(st.servedBytes, 200000u);
  EXPECT_EQ(st.relayUsed, 0) << "a direct member costs no allowance";
}

TEST_F(ServeTest, RequestsForWhatIsNotHereAreRejected) {
  const auto id = IdOf("p.bin");
  struct Case {
    std::string FileID;
    int64_t index;
  } cases[] = {{id, 1},
               {id, -1},
               {"s" + std::string(40, '0'), 0},
               {"../../etc/passwd", 0},
               {"", 0},
               // A record whose piece size is not the one its size gives: serving it
               // would read the whole file for one piece.
               {IdOf("huge-pieces.bin"), 0}};
  uint32_t rid = 10;
  for (const auto& c : cases) {
    auto rej = Rejects(c.FileID, c.index, ++rid);
    ASSERT_EQ(rej.size(), 1u) << c.FileID << " " << c.index;
    EXPECT_EQ(rej[0], EncodePieceReject(rid, "unavailable"));
  }
  // A file changed since it was indexed is not served, nor listed, nor announced.
  WriteFile(dir / "sync/p.bin", "changed");
  EXPECT_EQ(Rejects(id, 0, 99)[0], EncodePieceReject(99, "unavailable"));
  Control(EncodeManifestRequest(id));
  Control("{\"t\":\"have-request\",\"fileId\":\"" + id + "\"}");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(r->Sent("manifest").empty());
  EXPECT_TRUE(r->Sent("have").empty());
  EXPECT_TRUE(r->Bulk().empty());
}

TEST_F(ServeTest, PieceListsAndHoldingsOfLocalFiles) {
  const auto id = IdOf("p.bin");
  Control(EncodeManifestRequest(id));
  Control(EncodeManifestRequest("s" + std::string(40, '1')));
  Control("{\"t\":\"have-request\",\"fileId\":\"" + id + "\"}");
  ASSERT_TRUE(
      WaitFor([&] { return r->Sent("manifest").size() == 1 && r->Sent("have").size() == 1; }));
  EXPECT_EQ(r->Sent("manifest")[0], EncodeManifest(id, pcp::HashFile(dir / "sync/p.bin")->hashes));
  EXPECT_EQ(r->Sent("have")[0], "{\"all\":true,\"fileId\":\"" + id + "\",\"t\":\"have\"}");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r->Sent("manifest").size(), 1u) << "an unknown file gets no answer";
}

TEST_F(ServeTest, RelayedMembersAreLimitedBySizeAndAllowance) {
  // Sparse files on both sides of the relay limit.
  for (auto [rel, size] : {std::pair<const char*, int64_t>{"at.bin", kRelayFileLimit},
                           {"over.bin", kRelayFileLimit + 1}}) {
    WriteFile(dir / ("scratch/" + std::string(rel)), "");
    fs::resize_file(dir / ("scratch/" + std::string(rel)), static_cast<uintmax_t>(size));
  }
  e.reset();
  for (const char* rel : {"at.bin", "over.bin"}) {
    fs::create_directories(dir / "sync");
    fs::rename(dir / ("scratch/" + std::string(rel)), dir / ("sync/" + std::string(rel)));
    auto f = index::Folder::Open(dir / "state/index-f1.json", "f1", "Docs");
    auto h = pcp::HashFile(dir / ("sync/" + std::string(rel)));
    ASSERT_TRUE(f && h);
    struct stat st {};
    ::stat((dir / ("sync/" + std::string(rel))).c_str(), &st);
    index::Entry en = MakeEntry(rel, {{"devA", 1}}, 'Q', h->size);
    en.Root = h->root;
    en.PieceSize = h->piece_size;
    (*f)->Put(en, base::TimespecMillis(st.st_mtim));
    ASSERT_TRUE((*f)->Save());
  }
  SetUp();
  r->SetRelayed(true);
  EXPECT_EQ(Rejects(IdOf("over.bin"), 0, 1)[0], EncodePieceReject(1, "relay_limit"));
  auto b = Piece(IdOf("at.bin"), 199, 2);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b[0].second, "{\"t\":\"piece\",\"requestId\":2,\"size\":1048576}");
  EXPECT_EQ(meter->Usage().first, 1048576) << "bytes sent over a relay are counted";
  meter->Add((1 << 30) - 1048576);
  EXPECT_EQ(Rejects(IdOf("at.bin"), 0, 3)[0], EncodePieceReject(3, "relay_quota"));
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
  e->OnPeerReady(s);
  const auto folders = FoldersMsg("devS", {"f1"});
  e->OnControl(s, TypeOf(folders), folders);
  const auto id = IdOf("p.bin");
  // Beyond 64 requests waiting or being sent, a member's requests are refused.
  constexpr uint32_t kPer = 64;
  for (uint32_t rid = 1; rid <= kPer + 8; rid++) {
    auto m = EncodePieceRequest(id, 0, rid);
    e->OnControl(s, TypeOf(m), m);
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
    e->OnControl(s, TypeOf(c), c);
  }
  for (uint32_t rid = kPer + 9; rid <= 2 * kPer + 8; rid++) {
    auto m = EncodePieceRequest(id, 0, rid);
    e->OnControl(s, TypeOf(m), m);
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
    auto cfg = OneFolder(dir, "devB");
    cfg.Logger = base::Logger(log);
    e = MustNew(cfg);
    run = std::make_unique<Running>(e);
    h->Respond([this](const std::string& msg) { answer(msg); });
    e->OnPeerReady(h);
    control(FoldersMsg("devH", {"f1"}));
    control(IndexPage("f1", {c.entry}));
  }
  ~Hostile() { h->Respond(nullptr); }

  std::string In(std::string_view rel) const { return dir / ("sync/" + std::string(rel)); }

  TempDir dir;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<RecordingPeer> h = std::make_shared<RecordingPeer>("h");
  std::shared_ptr<Engine> e;
  std::unique_ptr<Running> run;

 private:
  void control(const std::string& msg) { e->OnControl(h, TypeOf(msg), msg); }
  void bulk(bool text, const std::string& m) { e->OnBulk(h, text, m); }
  void later(std::function<void()> fn) { out_.Post(std::move(fn)); }

  void answer(const std::string& msg) {
    auto type = TypeOf(msg);
    if (type == "manifest-request") {
      auto hashes = c_.hash.hashes;
      if (how_ == Answer::kOversizedList) {
        later([this] {
          control(EncodeManifest(c_.FileID, std::vector<std::string>(2049, c_.hash.hashes[0])));
        });
      }
      if (how_ == Answer::kWrongList) hashes[0] = pcp::PieceHash("other");
      later([this, hashes] { control(EncodeManifest(c_.FileID, hashes)); });
    } else if (type == "piece-request") {
      auto j = *base::ParseJson(msg);
      uint32_t id = j["requestId"].get<uint32_t>();
      int64_t i = j["index"].get<int64_t>();
      std::string data = c_.data.substr(static_cast<size_t>(i * c_.entry.PieceSize),
                                        static_cast<size_t>(c_.entry.PieceSize));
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
    Answer how;
    std::string err;                   // empty: the file arrives
    const Content* content = nullptr;  // none: the one-piece file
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
    const Content& c = k.content ? *k.content : small;
    Hostile x(k.how, c);
    if (k.err.empty()) {
      EXPECT_TRUE(WaitFor([&] { return ReadText(x.In("x.bin")) == c.data; }))
          << static_cast<int>(k.how);
      continue;
    }
    EXPECT_TRUE(WaitFor([&] { return x.log->Has("fetch failed, will retry", k.err); }))
        << static_cast<int>(k.how) << "\n"
        << x.log->Text();
    EXPECT_FALSE(fs::exists(x.In("x.bin")));
    for (const auto& p : fs::recursive_directory_iterator(x.dir / "sync")) {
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
    auto cfg = OneFolder(dir, "devB");
    cfg.Logger = base::Logger(log);
    e = MustNew(cfg);
    run = std::make_unique<Running>(e);
  }
  TempDir dir;
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  std::shared_ptr<Engine> e;
  std::unique_ptr<Running> run;
};

TEST(PieceRequests, OutstandingRequestsEndWhenTheMemberLeaves) {
  // The member answers nothing: the download of a one-piece file (which needs no
  // list) waits for its piece, that of a file of three pieces for the piece list.
  // Either wait ends when the member leaves, well before its own deadline.
  struct Case {
    size_t size;
    std::string waitsFor;
  } cases[] = {
      {1000, "piece-request"},
      {2 * pcp::kMinPieceSize + 5, "manifest-request"},
  };
  for (const auto& k : cases) {
    LoggedEngine x;
    auto& e = x.e;
    auto& log = x.log;
    auto h = std::make_shared<RecordingPeer>("h");
    const auto c = MakeContent("x.bin", k.size, 3);
    e->OnPeerReady(h);
    e->OnControl(h, "sync-folders", FoldersMsg("devH", {"f1"}));
    auto page = IndexPage("f1", {c.entry});
    e->OnControl(h, "sync-index", page);
    ASSERT_TRUE(WaitFor([&] { return h->Sent(k.waitsFor).size() == 1; })) << k.waitsFor;
    e->OnPeerGone(h);
    EXPECT_TRUE(
        WaitFor([&] { return log->Has("fetch failed, will retry", "the device left"); }, 5s))
        << k.waitsFor << "\n"
        << log->Text();
  }
}

TEST(PieceRequests, RequestsOutToOneMemberAreBoundedAndEndWhenItLeaves) {
  // Seven files of nine pieces from a member that sends piece lists and no pieces:
  // their downloads would ask for 56 pieces at once; 48 requests go out (the
  // serving side takes 64 of one member), the others wait their turn, and all of
  // them end when the member leaves.
  LoggedEngine x;
  auto& e = x.e;
  auto& log = x.log;
  auto h = std::make_shared<RecordingPeer>("h");
  std::vector<Content> files;
  std::vector<index::Entry> entries;
  for (int i = 0; i < 7; i++) {
    files.push_back(MakeContent("f" + std::to_string(i) + ".bin", 8 * pcp::kMinPieceSize + 1, i));
    entries.push_back(files.back().entry);
  }
  base::Serial out;
  h->Respond([&](const std::string& msg) {
    if (TypeOf(msg) != "manifest-request") return;
    auto id = (*base::ParseJson(msg))["fileId"].get<std::string>();
    for (const auto& c : files) {
      if (c.FileID != id) continue;
      out.Post([&e, &h, &c] {
        auto m = EncodeManifest(c.FileID, c.hash.hashes);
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
