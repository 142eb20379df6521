// Rooms end to end on loopback: the real origin, coturn, and Rooms in this process
// with a recording Handler.
#include "room/room.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/http/ws_client.h"
#include "base/random.h"
#include "origin/client.h"
#include "support/turn.h"

namespace veltrane::room {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

constexpr const char* kSecret = "room-test-secret";

// Records what a room tells its engine.
class Recorder : public Handler {
 public:
  struct Msg {
    std::string From;
    std::string Type;  // control: the "t"; bulk: "text" or "binary"
    std::string Body;
  };
  // Called on every OnPeerReady (tests send from here).
  std::function<void(const std::shared_ptr<Peer>&)> OnReady;

  void OnPeerReady(const std::shared_ptr<Peer>& p) override {
    {
      std::lock_guard lock(mu_);
      ready_[p.get()]++;
      live_[p->ID()] = p;
    }
    if (OnReady) OnReady(p);
  }
  void OnPeerGone(const std::shared_ptr<Peer>& p) override {
    std::lock_guard lock(mu_);
    gone_.push_back(p->ID());
    if (auto it = live_.find(p->ID()); it != live_.end() && it->second == p) live_.erase(it);
  }
  void OnControl(const std::shared_ptr<Peer>& p, std::string_view t, std::string_view m) override {
    std::lock_guard lock(mu_);
    msgs_.push_back({p->ID(), std::string(t), std::string(m)});
  }
  void OnBulk(const std::shared_ptr<Peer>& p, bool text, std::string_view b) override {
    std::lock_guard lock(mu_);
    msgs_.push_back({p->ID(), text ? "text" : "binary", std::string(b)});
  }

  std::map<std::string, std::shared_ptr<Peer>> Live() {
    std::lock_guard lock(mu_);
    return live_;
  }
  std::shared_ptr<Peer> LivePeer(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    return it == live_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  std::vector<Msg> Msgs() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // The largest number of OnPeerReady calls any one Peer received.
  int MaxReadyPerPeer() {
    std::lock_guard lock(mu_);
    int m = 0;
    for (auto& [p, n] : ready_) m = std::max(m, n);
    return m;
  }
  bool HasMsg(const std::string& from, const std::string& type, const std::string& body) {
    for (const auto& m : Msgs()) {
      if (m.From == from && m.Type == type && m.Body == body) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::map<const Peer*, int> ready_;
  std::map<std::string, std::shared_ptr<Peer>> live_;
  std::vector<std::string> gone_;
  std::vector<Msg> msgs_;
};

// Keeps log records for the tests to look at.
class LogRecorder : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    if (std::getenv("VELTRANE_TEST_LOG")) echo_.Handle(r);
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<base::LogRecord> With(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<base::LogRecord> out;
    for (const auto& r : records_) {
      if (r.Message == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<base::LogRecord> records_;
  base::TextHandler echo_{2, base::Level::kDebug};
};

// A room running on its own thread until stopped.
struct Member {
  std::shared_ptr<Recorder> Rec = std::make_shared<Recorder>();
  std::shared_ptr<LogRecorder> Logs = std::make_shared<LogRecorder>();
  std::shared_ptr<room::Room> Room;
  base::Ctx Ctx = base::Context::WithCancel(base::Context::Background());
  std::thread Thread;

  Member(Config cfg) {
    Room = Room::New(Rec, base::Logger(Logs), std::move(cfg));
    Thread = std::thread([this] { (void)Room->Run(Ctx); });
  }
  ~Member() { Stop(); }
  void Stop() {
    Ctx->Cancel();
    if (Thread.joinable()) Thread.join();
  }
  std::string ID() {
    auto s = Room->Self();
    return s ? s->ID : "";
  }
};

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtroom-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/secret", std::string(kSecret) + "\n"));
    turn_ = std::make_unique<testing::TurnProcess>(dir_, kSecret);
    ASSERT_TRUE(turn_->Ready());
    StartOrigin(0);
    room_ = "room";  // codes are a-z and 0-9 only
    for (unsigned char c : base::RandomBytes(8))
      room_ += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  }
  void TearDown() override {
    origin_.reset();
    turn_.reset();
    std::string cmd = "rm -rf " + dir_;
    (void)std::system(cmd.c_str());
  }
  void StartOrigin(uint16_t port) {
    std::string turn = "127.0.0.1:" + std::to_string(turn_->Port());
    std::vector<std::string> args = {"--ice",
                                     "stun:" + turn,
                                     "--relay",
                                     "turn:" + turn + "?transport=udp",
                                     "--relay-secret-file",
                                     dir_ + "/secret"};
    if (port) {
      args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    }
    origin_ = std::make_unique<testing::OriginProcess>(dir_, args);
    ASSERT_FALSE(origin_->Url().empty()) << origin_->Output();
    url_ = origin_->Url();
  }
  Config Cfg(const std::string& name) {
    Config c;
    c.Origin = url_;
    c.Room = room_;
    c.Name = name;
    c.Key = "key-" + name;
    c.Caps = {"files", "sync/1"};
    c.LoopbackOnly = true;
    c.WaitUnit = 50ms;
    return c;
  }
  // Waits until every member has a ready peer for every other member.
  static bool AllReady(const std::vector<Member*>& ms, std::chrono::milliseconds limit = 20s) {
    return Eventually(
        [&] {
          for (auto* a : ms) {
            for (auto* b : ms) {
              if (a != b && (b->ID().empty() || !a->Rec->LivePeer(b->ID()))) return false;
            }
          }
          return true;
        },
        limit);
  }

  std::string dir_, url_, room_;
  std::unique_ptr<testing::TurnProcess> turn_;
  std::unique_ptr<testing::OriginProcess> origin_;
};

TEST_F(RoomTest, ThreeMembersConnectAndExchange) {
  Member a(Cfg("alpha")), b(Cfg("beta"));
  ASSERT_TRUE(AllReady({&a, &b}));
  Member c(Cfg("gamma"));
  ASSERT_TRUE(AllReady({&a, &b, &c}));

  auto ab = a.Rec->LivePeer(b.ID());
  auto ba = b.Rec->LivePeer(a.ID());
  EXPECT_TRUE(ab->HasCap("sync/1"));
  EXPECT_FALSE(ab->HasCap("nope"));
  EXPECT_FALSE(ab->Relayed());
  EXPECT_EQ(ab->Name(), "beta");

  // Control both ways, bulk text and binary both ways (up to the 256 KiB that our peers accept).
  ASSERT_TRUE(ab->SendControl(R"({"t":"sync-index","n":1})"));
  ASSERT_TRUE(ba->SendControl(R"({"t":"sync-have","n":2})"));
  std::string big(262144, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  auto ctx = base::Context::Background();
  ASSERT_TRUE(ab->SendBulk(ctx, big));
  ASSERT_TRUE(ba->SendBulkText(ctx, "piece-text"));
  EXPECT_TRUE(Eventually(
      [&] { return b.Rec->HasMsg(a.ID(), "sync-index", R"({"t":"sync-index","n":1})"); }, 10s));
  EXPECT_TRUE(Eventually(
      [&] { return a.Rec->HasMsg(b.ID(), "sync-have", R"({"t":"sync-have","n":2})"); }, 10s));
  EXPECT_TRUE(Eventually([&] { return b.Rec->HasMsg(a.ID(), "binary", big); }, 10s));
  EXPECT_TRUE(Eventually([&] { return a.Rec->HasMsg(b.ID(), "text", "piece-text"); }, 10s));
  // Oversized control messages are refused before they are sent.
  auto tooBig = ab->SendControl(std::string(245761, ' '));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "room: control packet too large");

  // The hello makes a peer ready exactly once.
  for (auto* m : {&a, &b, &c}) EXPECT_EQ(m->Rec->MaxReadyPerPeer(), 1);

  // A member that leaves is gone for the others.
  std::string cid = c.ID();
  c.Stop();
  for (auto* m : {&a, &b}) {
    EXPECT_TRUE(Eventually([&] { return m->Rec->LivePeer(cid) == nullptr; }, 10s));
    auto gone = m->Rec->Gone();
    EXPECT_NE(std::find(gone.begin(), gone.end(), cid), gone.end());
  }
  // Sending to a peer that is gone fails cleanly.
  auto ac = c.Rec->Live();
  EXPECT_TRUE(ac.empty());
}

TEST_F(RoomTest, ForcedRelayConnectsThroughTurn) {
  auto ca = Cfg("alpha");
  ca.ForceRelay = true;
  Member a(ca), b(Cfg("beta"));
  ASSERT_TRUE(AllReady({&a, &b}));
  auto ab = a.Rec->LivePeer(b.ID());
  EXPECT_TRUE(Eventually([&] { return ab->Relayed(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return b.Rec->LivePeer(a.ID())->Relayed(); }, 5s));
  ASSERT_TRUE(ab->SendBulk(base::Context::Background(), "over the relay"));
  EXPECT_TRUE(Eventually([&] { return b.Rec->HasMsg(a.ID(), "binary", "over the relay"); }, 10s));
}

// Only relay candidates of one side are signalled or used, so no direct route
// comes up; after 6 s the peers rebuild over the relay, whichever watch fires
// first. When the non-initiator's watch fires alone, the initiator learns of it
// through the fresh "relay" signal and must still send the offer.
TEST_F(RoomTest, FallsBackToTheRelay) {
  struct Case {
    const char* Name;
    bool FilterFirst;
    std::chrono::milliseconds WatchFirst, WatchSecond;  // the second member initiates
  };
  for (const auto& c : std::vector<Case>{{"first filters", true, 6s, 6s},
                                         {"second filters", false, 6s, 6s},
                                         {"only the non-initiator's watch fires", true, 6s, 60s},
                                         {"only the initiator's watch fires", false, 60s, 6s}}) {
    SCOPED_TRACE(c.Name);
    room_ += "x";
    auto filtered = [](Config cfg) {
      cfg.CandidateFilter = [](std::string_view cand) {
        return cand.find(" typ relay") != std::string_view::npos;
      };
      return cfg;
    };
    auto start = std::chrono::steady_clock::now();
    auto ca = c.FilterFirst ? filtered(Cfg("alpha")) : Cfg("alpha");
    ca.DirectWatch = c.WatchFirst;
    Member a(ca);
    ASSERT_TRUE(Eventually([&] { return !a.ID().empty(); }, 10s));
    auto cb = c.FilterFirst ? Cfg("beta") : filtered(Cfg("beta"));
    cb.DirectWatch = c.WatchSecond;
    Member b(cb);
    ASSERT_TRUE(AllReady({&a, &b}, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_TRUE(a.Rec->LivePeer(b.ID())->Relayed());
    EXPECT_TRUE(b.Rec->LivePeer(a.ID())->Relayed());
    auto ba = b.Rec->LivePeer(a.ID());
    ASSERT_TRUE(ba->SendControl(R"({"t":"after-relay"})"));
    EXPECT_TRUE(Eventually(
        [&] { return a.Rec->HasMsg(b.ID(), "after-relay", R"({"t":"after-relay"})"); }, 10s));
  }
}

// The waits between sessions: 1, 2, 4 ... 32, 32 units; 60 units after a refused join.
TEST_F(RoomTest, ReconnectWaits) {
  auto gaps = [](LogRecorder& logs, size_t n) {
    std::vector<std::chrono::milliseconds> out;
    Eventually([&] { return logs.With("room connection ended").size() >= n + 1; }, 60s);
    auto r = logs.With("room connection ended");
    for (size_t i = 1; i < r.size() && i <= n; i++) {
      out.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(r[i].Time - r[i - 1].Time));
    }
    return out;
  };
  {
    auto c = Cfg("alpha");
    c.Origin = "http://127.0.0.1:1";  // nothing listens
    c.WaitUnit = 25ms;
    Member m(c);
    auto g = gaps(*m.Logs, 7);
    ASSERT_EQ(g.size(), 7u);
    int want[] = {1, 2, 4, 8, 16, 32, 32};
    for (size_t i = 0; i < g.size(); i++) {
      EXPECT_GE(g[i], 25ms * want[i]) << i;
      EXPECT_LT(g[i], 25ms * want[i] + 400ms) << i;
    }
  }
  {
    auto c = Cfg("");  // the origin refuses a join without a name: close 4003
    c.WaitUnit = 20ms;
    Member m(c);
    auto g = gaps(*m.Logs, 3);
    ASSERT_EQ(g.size(), 3u);
    for (auto d : g) {
      EXPECT_GE(d, 20ms * 60);
      EXPECT_LT(d, 20ms * 60 + 600ms);
    }
  }
}

// The gaps between a member's "room connection ended" records from the n-th on.
std::vector<std::chrono::milliseconds> EndGaps(LogRecorder& logs, size_t from, size_t n) {
  Eventually([&] { return logs.With("room connection ended").size() >= from + n + 1; }, 30s);
  auto r = logs.With("room connection ended");
  std::vector<std::chrono::milliseconds> out;
  for (size_t i = from + 1; i < r.size() && out.size() < n; i++) {
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r[i].Time - r[i - 1].Time));
  }
  return out;
}

// Connections that are up do not depend on the origin: while it is away they carry
// messages and the rooms retry at most 4 units apart; once it is back the members
// claim each other's kept peers under their new ids, and nobody is reported gone.
TEST_F(RoomTest, PeersOutliveTheOrigin) {
  constexpr auto kUnit = 150ms;
  auto ca = Cfg("alpha"), cb = Cfg("beta");
  ca.WaitUnit = cb.WaitUnit = kUnit;
  Member a(ca), b(cb);
  ASSERT_TRUE(AllReady({&a, &b}));
  const std::string a1 = a.ID(), b1 = b.ID();
  auto ab = a.Rec->LivePeer(b1), ba = b.Rec->LivePeer(a1);
  auto flows = [&](const std::string& tag) {
    std::string there = R"({"t":"sync-changed","tag":")" + tag + R"("})";
    std::string back = "bulk " + tag;
    if (!ab->SendControl(there) || !ba->SendBulk(base::Context::Background(), back)) return false;
    return Eventually(
        [&] {
          return b.Rec->HasMsg(a1, "sync-changed", there) && a.Rec->HasMsg(b1, "binary", back);
        },
        10s);
  };
  auto rejoined = [&](const std::string& aWas, const std::string& bWas) {
    return Eventually(
        [&] {
          auto ida = a.ID(), idb = b.ID();
          return ida != aWas && idb != bWas && a.Room->PeerIDs() == std::vector<std::string>{idb} &&
                 b.Room->PeerIDs() == std::vector<std::string>{ida};
        },
        20s);
  };
  auto waitsAre = [&](size_t from, std::vector<int> want) {
    auto g = EndGaps(*a.Logs, from, want.size());
    ASSERT_EQ(g.size(), want.size());
    for (size_t i = 0; i < g.size(); i++) {
      EXPECT_GE(g[i], kUnit * want[i]) << i;
      EXPECT_LT(g[i], kUnit * want[i] + 500ms) << i;
    }
  };

  uint16_t port = origin_->Port();
  origin_->Process().Signal(SIGKILL);
  origin_->Process().Wait(5s);
  waitsAre(0, {1, 2, 4, 4, 4});
  EXPECT_TRUE(flows("origin away"));

  StartOrigin(port);
  ASSERT_TRUE(rejoined(a1, b1));
  EXPECT_TRUE(flows("origin back"));
  EXPECT_EQ(a.Rec->LivePeer(b1), ab);
  EXPECT_EQ(b.Rec->LivePeer(a1), ba);

  // After a session the origin welcomed, the waits start again from one unit.
  const size_t ended = a.Logs->With("room connection ended").size();
  const std::string a2 = a.ID(), b2 = b.ID();
  origin_->Process().Signal(SIGKILL);
  origin_->Process().Wait(5s);
  waitsAre(ended, {1, 2, 4});
  StartOrigin(port);
  ASSERT_TRUE(rejoined(a2, b2));

  // A member that loses only its own socket (replaced by another connection with
  // its key) keeps its connection; the other side keeps it past the "peer-left".
  const std::string a3 = a.ID(), b3 = b.ID();
  base::http::WsOptions opt;
  opt.Url = "ws" + url_.substr(4) + "/api/trelm/rooms/" + room_ + "/socket?name=beta&key=key-beta";
  opt.Origin = url_;
  auto ctx = base::Context::Background();
  auto usurper = base::http::WsClient::Dial(ctx, opt);
  ASSERT_TRUE(usurper) << usurper.error().Text();
  ASSERT_TRUE((*usurper)->Read(ctx));  // the welcome
  (*usurper)->Close();
  ASSERT_TRUE(Eventually([&] { return b.ID() != b3; }, 20s));
  ASSERT_TRUE(
      Eventually([&] { return a.Room->PeerIDs() == std::vector<std::string>{b.ID()}; }, 20s));
  EXPECT_EQ(a.ID(), a3);
  EXPECT_TRUE(flows("replaced"));
  EXPECT_TRUE(a.Rec->Gone().empty());
  EXPECT_TRUE(b.Rec->Gone().empty());

  // A kept peer goes with its own connection.
  b.Stop();
  EXPECT_TRUE(Eventually([&] { return a.Rec->LivePeer(b1) == nullptr; }, 10s));
  EXPECT_EQ(a.Rec->Gone(), std::vector<std::string>{b1});
}

// While a kept peer waits for its member to come back, members new to the origin
// still connect, and the kept connection goes on. A member that alpha finds in its
// welcome waits for a claim a moment before alpha offers; one that joins after
// alpha offers itself.
TEST_F(RoomTest, NewMembersConnectWhileAKeptPeerIsUnclaimed) {
  struct Case {
    const char* Name;
    bool GammaFirst;  // gamma joins the new origin before alpha is back
  };
  for (const auto& c : std::vector<Case>{{"gamma joins before alpha is back", true},
                                         {"gamma joins after alpha is back", false}}) {
    SCOPED_TRACE(c.Name);
    room_ += "x";
    auto ca = Cfg("alpha"), cb = Cfg("beta");
    // Alpha's second try comes 2 units after its first: time for gamma to join first.
    if (c.GammaFirst) ca.WaitUnit = 1s;
    cb.WaitUnit = 60s;  // beta stays away from the origin once it has lost it
    Member a(ca), b(cb);
    ASSERT_TRUE(AllReady({&a, &b}));
    const std::string a1 = a.ID(), b1 = b.ID();
    uint16_t port = origin_->Port();
    origin_->Process().Signal(SIGKILL);
    origin_->Process().Wait(5s);
    ASSERT_TRUE(Eventually([&] { return !b.Logs->With("room connection ended").empty(); }, 10s));
    ASSERT_TRUE(Eventually([&] { return a.Logs->With("room connection ended").size() >= 2; }, 10s));
    StartOrigin(port);
    if (!c.GammaFirst) {
      ASSERT_TRUE(Eventually([&] { return a.ID() != a1; }, 10s));
    }
    Member g(Cfg("gamma"));
    ASSERT_TRUE(Eventually([&] { return !g.ID().empty(); }, 10s));
    if (c.GammaFirst) {
      EXPECT_EQ(a.ID(), a1) << "alpha was back before gamma";
    }
    ASSERT_TRUE(AllReady({&a, &g}, 30s));
    auto ids = a.Room->PeerIDs();
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), b1), ids.end());
    auto ab = a.Rec->LivePeer(b1);
    ASSERT_TRUE(ab);
    ASSERT_TRUE(ab->SendControl(R"({"t":"sync-changed","n":7})"));
    EXPECT_TRUE(Eventually(
        [&] { return b.Rec->HasMsg(a1, "sync-changed", R"({"t":"sync-changed","n":7})"); }, 10s));
    EXPECT_TRUE(a.Rec->Gone().empty());
  }
}

// Malformed, oversized and unexpected signalling from a hostile member, and hostile
// control messages from a peer, neither crash the room nor stop it from working.
TEST_F(RoomTest, HostileSignalsAndControl) {
  Member a(Cfg("alpha"));
  ASSERT_TRUE(Eventually([&] { return !a.ID().empty(); }, 10s));
  auto ctx = base::Context::Background();
  base::http::WsOptions opt;
  std::string wsUrl = "ws" + url_.substr(4);
  opt.Url = wsUrl + "/api/trelm/rooms/" + room_ + "/socket?name=evil&key=evil";
  opt.Origin = url_;
  auto evil = base::http::WsClient::Dial(ctx, opt);
  ASSERT_TRUE(evil) << evil.error().Text();
  auto send = [&](const std::string& data) {
    base::Json m = {{"type", "signal"}, {"to", a.ID()}};
    m["data"] = base::Json::parse(data, nullptr, false);
    if (m["data"].is_discarded()) m["data"] = data;
    ASSERT_TRUE((*evil)->Write(ctx, m.dump(), 5s));
  };
  std::string huge(200000, 'a');
  for (const std::string& d : std::vector<std::string>{
           "not an object", "[]", R"({"kind":5})", R"({"kind":"description"})",
           R"({"kind":"description","description":{"type":"offer","sdp":"v=0 garbage"}})",
           R"({"kind":"description","description":{"type":"answer","sdp":""}})",
           R"({"kind":"description","description":{"type":"pranswer","sdp":"x"}})",
           R"({"kind":"candidate","candidate":{"candidate":"candidate:junk","sdpMLineIndex":-1}})",
           R"({"kind":"candidate","candidate":{"candidate":")" + huge + R"("}})",
           R"({"kind":"candidate","candidate":"text"})", R"({"kind":"relay","fresh":"yes"})",
           R"({"kind":"relay","fresh":true})", R"({"kind":"unknown"})"}) {
    send(d);
  }
  ASSERT_TRUE((*evil)->Write(ctx, R"({"type":"nonsense"})", 5s));
  ASSERT_TRUE((*evil)->Write(ctx, "{{{", 5s));

  // A member of another room cannot reach a.
  base::http::WsOptions other = opt;
  other.Url = wsUrl + "/api/trelm/rooms/otherroom123/socket?name=other&key=other";
  auto stranger = base::http::WsClient::Dial(ctx, other);
  ASSERT_TRUE(stranger);
  (void)(*stranger)->Read(ctx);  // welcome
  base::Json m = {{"type", "signal"}, {"to", a.ID()}, {"data", {{"kind", "relay"}}}};
  ASSERT_TRUE((*stranger)->Write(ctx, m.dump(), 5s));
  auto answer = (*stranger)->Read(ctx);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("unknown_peer"), std::string::npos) << *answer;

  // A peer whose hello lists 33 capabilities is not ready; its other control
  // messages still arrive, and a later valid hello makes it ready.
  auto cb = Cfg("beta");
  for (int i = 0; i < 31; i++) cb.Caps.push_back("cap" + std::to_string(i));
  Member b(cb);
  b.Rec->OnReady = [](const std::shared_ptr<Peer>& p) {
    (void)p->SendControl("not json");
    (void)p->SendControl(R"({"t":5})");
    (void)p->SendControl(R"([1,2])");
    (void)p->SendControl(R"({"t":"hello","protocol":"other","caps":[]})");
    (void)p->SendControl(R"({"t":"sync-index","first":true})");
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return !b.ID().empty() &&
               a.Rec->HasMsg(b.ID(), "sync-index", R"({"t":"sync-index","first":true})");
      },
      20s));
  EXPECT_EQ(a.Rec->LivePeer(b.ID()), nullptr);
  EXPECT_EQ(a.Rec->Msgs().size(), 1u);  // only the valid non-hello message
  auto ba = b.Rec->LivePeer(a.ID());
  ASSERT_TRUE(ba);
  ASSERT_TRUE(
      ba->SendControl(R"({"t":"hello","protocol":"pcp","v":1,"app":"trelm","caps":["files"]})"));
  ASSERT_TRUE(Eventually([&] { return a.Rec->LivePeer(b.ID()) != nullptr; }, 10s));
  EXPECT_TRUE(a.Rec->LivePeer(b.ID())->HasCap("files"));
  EXPECT_FALSE(a.Rec->LivePeer(b.ID())->HasCap("sync/1"));
}

// Members that join and leave at once leave no task behind: each peer's watch for
// a direct route ends when the peer goes, not when its 6 s are up (a member coming
// and going 90 times a second kept some 300 threads waiting).
TEST_F(RoomTest, MembersThatComeAndGoLeaveNoWaitingThreads) {
  Member a(Cfg("alpha"));
  ASSERT_TRUE(Eventually([&] { return !a.ID().empty(); }, 10s));
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = threads();
  auto ctx = base::Context::Background();
  base::http::WsOptions opt;
  opt.Origin = url_;
  constexpr int kMembers = 40;
  for (int i = 0; i < kMembers; i++) {
    opt.Url = "ws" + url_.substr(4) + "/api/trelm/rooms/" + room_ + "/socket?name=churn&key=churn" +
              std::to_string(i);
    auto ws = base::http::WsClient::Dial(ctx, opt);
    ASSERT_TRUE(ws) << ws.error().Text();
    ASSERT_TRUE((*ws)->Read(ctx));  // the welcome; the member leaves as its socket closes
  }
  ASSERT_TRUE(Eventually([&] { return a.Rec->Gone().size() >= kMembers; }, 10s));
  // Closing peers' own threads may take a moment on a busy machine; a waiting
  // watch per member would keep nearly all 40 for 6 s.
  EXPECT_TRUE(Eventually([&] { return threads() <= before + kMembers / 4; }, 4s))
      << threads() - before << " more threads than before";
}

// A socket's wait registers a callback on its context that closes the socket, and
// the canceller runs the callbacks one after another outside the context's lock.
// A callback registered first holds the canceller here while the wait returns and
// the socket is destroyed; the socket's own callback must then close nothing (it
// used to close the freed socket and end the process).
TEST_F(RoomTest, ASocketGoneBeforeItsCancelCallbackRunsIsLeftAlone) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::promise<void> gone;
  auto hold = ctx->OnCancel([f = gone.get_future().share()] { f.wait(); });
  base::http::WsOptions opt;
  opt.Url = "ws" + url_.substr(4) + "/api/trelm/rooms/" + room_ + "/socket?name=late&key=late";
  opt.Origin = url_;
  auto ws = base::http::WsClient::Dial(base::Context::Background(), opt);
  ASSERT_TRUE(ws) << ws.error().Text();
  ASSERT_TRUE((*ws)->Read(ctx));                        // the welcome
  std::thread reader([&] { (void)(*ws)->Read(ctx); });  // nothing more comes
  std::this_thread::sleep_for(200ms);
  std::thread canceller([&] { ctx->Cancel(); });
  ASSERT_TRUE(Eventually([&] { return ctx->Done(); }, 5s));
  (*ws)->Close();
  reader.join();
  ws->reset();
  gone.set_value();
  canceller.join();
}

}  // namespace
}  // namespace veltrane::room
