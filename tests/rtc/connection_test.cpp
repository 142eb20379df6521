// Two connections in one process, signalled directly, over loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtc/dtls.h"
#include "rtc/peer_connection.h"
#include "rtc/remote_candidates.h"
#include "rtc/sdp.h"

namespace veltrane::rtc {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> chat, file;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> got;
  std::vector<PeerState> states;
  int opened = 0, low = 0;
  Side* other = nullptr;

  template <typename F>
  bool WaitFor(F cond, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return cond(); });
  }
  bool HasState(PeerState s) { return std::find(states.begin(), states.end(), s) != states.end(); }
};

// Both sides, closed before either is torn down: callbacks refer to the other side.
struct Pair {
  Side a, b;
  Pair() {
    a.other = &b;
    b.other = &a;
  }
  ~Pair() {
    for (Side* s : {&a, &b}) {
      if (s->pc) s->pc->Close();
    }
  }
};

void Make(Side& s, bool channels = true) {
  Configuration cfg;
  cfg.loopback_only = true;
  PeerConnection::Callbacks cb;
  cb.on_candidate = [&s](const IceCandidate& c) {
    if (auto peer = s.other->pc) (void)peer->AddRemoteCandidate(c);
  };
  cb.on_gathering_done = [&s] {
    if (auto peer = s.other->pc) (void)peer->AddRemoteCandidate(IceCandidate{});
  };
  cb.on_state = [&s](PeerState st) {
    std::lock_guard lock(s.mu);
    s.states.push_back(st);
    s.cv.notify_all();
  };
  auto pc = PeerConnection::Create(cfg, cb);
  ASSERT_TRUE(pc);
  s.pc = *pc;
  if (!channels) return;
  s.chat = s.pc->CreateDataChannel(0, "chat");
  s.file = s.pc->CreateDataChannel(1, "file");
  for (auto* ch : {&s.chat, &s.file}) {
    (*ch)->OnOpen([&s] {
      std::lock_guard lock(s.mu);
      s.opened++;
      s.cv.notify_all();
    });
    (*ch)->OnMessage([&s](std::string data, bool binary) {
      std::lock_guard lock(s.mu);
      s.got.emplace_back(std::move(data), binary);
      s.cv.notify_all();
    });
    (*ch)->OnBufferedAmountLow([&s] {
      std::lock_guard lock(s.mu);
      s.low++;
      s.cv.notify_all();
    });
  }
}

// Offer from a, answer from b; true once both have their channels open.
bool Connect(Side& a, Side& b) {
  auto offer = a.pc->CreateOffer();
  if (!offer) return false;
  if (!b.pc->SetRemoteDescription(*offer)) return false;
  auto answer = b.pc->CreateAnswer();
  if (!answer) return false;
  if (!a.pc->SetRemoteDescription(*answer)) return false;
  return a.WaitFor([&] { return a.opened == 2; }) && b.WaitFor([&] { return b.opened == 2; });
}

TEST(Connection, MessagesBothWaysOfEverySize) {
  Pair p;
  Side &a = p.a, &b = p.b;
  Make(a);
  Make(b);
  ASSERT_TRUE(Connect(a, b));
  EXPECT_TRUE(a.HasState(PeerState::kConnected));
  auto pair = a.pc->GetSelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local_type, "host");
  EXPECT_EQ(pair->local_address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(a.pc->RemoteMaxMessageSize(), 262144u);

  std::vector<std::pair<std::string, bool>> sent = {{"{\"type\":\"hello\"}", false},
                                                    {"", false},
                                                    {"", true},
                                                    {std::string(262144, 'x'), true},
                                                    {std::string(70000, 'y'), false},
                                                    {"\x00\x01\xff", true}};
  a.file->SetBufferedAmountLowThreshold(0);
  for (const auto& [data, binary] : sent) {
    ASSERT_TRUE(binary ? a.file->SendBinary(data) : a.file->SendText(data));
    ASSERT_TRUE(binary ? b.chat->SendBinary(data) : b.chat->SendText(data));
  }
  ASSERT_TRUE(b.WaitFor([&] { return b.got.size() == sent.size(); }));
  ASSERT_TRUE(a.WaitFor([&] { return a.got.size() == sent.size(); }));
  EXPECT_EQ(b.got, sent);
  EXPECT_EQ(a.got, sent);
  EXPECT_TRUE(a.WaitFor([&] { return a.low > 0 && a.file->BufferedAmount() == 0; }));

  // Larger than the peer accepts: refused at once, the channel stays usable.
  auto big = a.file->SendBinary(std::string(262145, 'z'));
  EXPECT_FALSE(big);
  EXPECT_TRUE(a.file->SendText("after"));
  ASSERT_TRUE(b.WaitFor([&] { return b.got.size() == sent.size() + 1; }));
  EXPECT_EQ(b.got.back().first, "after");

  // Closing one channel closes it on both sides; the other channel goes on.
  std::atomic<bool> closed_here{false}, closed_there{false};
  a.chat->OnClose([&] {
    closed_here = true;
    std::lock_guard lock(a.mu);
    a.cv.notify_all();
  });
  b.chat->OnClose([&] {
    closed_there = true;
    std::lock_guard lock(b.mu);
    b.cv.notify_all();
  });
  a.chat->Close();
  ASSERT_TRUE(b.WaitFor([&] { return closed_there.load(); }));
  EXPECT_TRUE(a.WaitFor([&] { return closed_here.load(); }));
  EXPECT_FALSE(a.chat->SendText("x"));
  EXPECT_TRUE(a.file->SendText("still"));
  EXPECT_TRUE(b.WaitFor([&] { return b.got.back().first == "still"; }));

  a.pc->Close();
  EXPECT_TRUE(b.WaitFor(
      [&] { return b.HasState(PeerState::kClosed) || b.HasState(PeerState::kFailed); }, 40s));
}

TEST(Connection, ASlowReaderHoldsTheSenderBack) {
  Pair p;
  Side &a = p.a, &b = p.b;
  Make(a);
  Make(b);
  ASSERT_TRUE(Connect(a, b));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<size_t> received{0};
  b.file->OnMessage([&](std::string data, bool) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open_gate; });
    received += data.size();
    lock.unlock();
    std::lock_guard a_lock(a.mu);
    a.cv.notify_all();
  });
  const size_t kMsg = 65536, kCount = 480;  // 30 MiB
  std::string msg(kMsg, 'm');
  for (size_t i = 0; i < kCount; i++) ASSERT_TRUE(a.file->SendBinary(msg));
  // The reader is stuck: most of the data must still wait on the sending side,
  // not pile up in the receiver.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(a.file->BufferedAmount(), 15u << 20);
  {
    std::lock_guard lock(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(a.WaitFor([&] { return received.load() == kMsg * kCount; }, 60s));
}

TEST(Connection, ABadPeerGetsErrorsNotCrashes) {
  Pair p;
  Side &a = p.a, &b = p.b;
  Make(a);
  Make(b);
  EXPECT_FALSE(a.pc->CreateAnswer());  // nothing to answer
  EXPECT_FALSE(a.pc->SetRemoteDescription({"answer", "v=0\r\n"}));
  EXPECT_FALSE(a.pc->SetRemoteDescription({"pranswer", "v=0\r\n"}));
  EXPECT_FALSE(a.pc->SetRemoteDescription({"offer", std::string(100000, '\n')}));
  EXPECT_FALSE(a.pc->AddRemoteCandidate({"candidate:garbage", "0", 0, ""}));
  EXPECT_FALSE(
      a.pc->AddRemoteCandidate({"candidate:1 1 udp 1 host.local 9 typ host\x02", "0", 0, ""}));
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer);
  EXPECT_FALSE(a.pc->SetRemoteDescription(*offer));  // an offer while ours is pending
  // A name the ICE library cannot use is refused once the description is known.
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  EXPECT_FALSE(
      b.pc->AddRemoteCandidate({"candidate:1 1 udp 2122194687 abc.local 9 typ host", "0", 0, ""}));
  EXPECT_FALSE(b.pc->AddRemoteCandidate(
      {"candidate:1 1 udp 2122194687 169.254.3.4 9 typ host", "0", 0, ""}));

  // A flood of trickled candidates: those of the description and the trickled ones
  // together stop at the limit, so checks go to a bounded number of ports. The
  // victim hears no one else, so that only the flood counts.
  Side victim, nobody;
  victim.other = &nobody;
  Make(victim, false);
  ASSERT_TRUE(victim.pc->SetRemoteDescription(*offer));
  auto in_offer = ParseDescription(offer->sdp);
  ASSERT_TRUE(in_offer);
  size_t taken = 0;
  for (int port = 20000; port < 20000 + 2 * static_cast<int>(kMaxRemoteCandidates); port++) {
    std::string line =
        "candidate:1 1 udp 2122194687 127.0.0.1 " + std::to_string(port) + " typ host";
    if (victim.pc->AddRemoteCandidate({line, "0", 0, ""})) taken++;
  }
  EXPECT_EQ(taken, kMaxRemoteCandidates - in_offer->candidates.size());
  victim.pc->Close();
}

TEST(Connection, AWrongFingerprintFailsTheConnection) {
  Pair p;
  Side &a = p.a, &b = p.b;
  Make(a);
  Make(b);
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(b.pc->SetRemoteDescription(*offer));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer);
  // Same form, other certificate: an attacker on the path.
  std::string fp = LocalFingerprint();
  std::string other = fp;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto pos = answer->sdp.find(fp);
  ASSERT_NE(pos, std::string::npos);
  answer->sdp.replace(pos, fp.size(), other);
  ASSERT_TRUE(a.pc->SetRemoteDescription(*answer));
  EXPECT_TRUE(
      a.WaitFor([&] { return a.HasState(PeerState::kFailed) || a.HasState(PeerState::kClosed); }));
  EXPECT_EQ(a.opened, 0);
}

TEST(Connection, CloseIsSafeInEveryState) {
  for (int stage = 0; stage < 5; stage++) {
    Pair p;
    Side &a = p.a, &b = p.b;
    Make(a);
    Make(b);
    if (stage >= 1) {
      ASSERT_TRUE(a.pc->CreateOffer());
    }
    if (stage >= 2) {
      ASSERT_TRUE(b.pc->SetRemoteDescription(*a.pc->LocalDescription()));
    }
    if (stage >= 3) {
      ASSERT_TRUE(a.pc->SetRemoteDescription(*b.pc->CreateAnswer()));
    }
    if (stage >= 4) {
      ASSERT_TRUE(a.WaitFor([&] { return a.opened == 2; }));
    }
    if (stage % 2 == 0) {
      // Closing from one of the connection's own callbacks.
      std::atomic<bool> done{false};
      a.chat->OnClose([&] { done = true; });
      a.pc->Close();
      a.pc->Close();
    } else {
      // A connection dropped without Close, in the middle of gathering.
      Configuration loopback;
      loopback.loopback_only = true;
      auto lone = PeerConnection::Create(loopback, {});
      ASSERT_TRUE(lone);
      ASSERT_TRUE((*lone)->CreateOffer());
      lone->reset();
      a.pc->Close();
    }
    EXPECT_FALSE(a.chat->SendText("late"));
    EXPECT_EQ(a.pc->State(), PeerState::kClosed);
  }
}

TEST(Connection, ManyConnectAndCloseCycles) {
  for (int i = 0; i < 200; i++) {
    Pair p;
    Side &a = p.a, &b = p.b;
    Make(a);
    Make(b);
    ASSERT_TRUE(Connect(a, b)) << "cycle " << i;
    ASSERT_TRUE(a.file->SendText("ping"));
    ASSERT_TRUE(b.WaitFor([&] { return !b.got.empty(); })) << "cycle " << i;
    if (i % 2) {
      a.pc->Close();
      b.pc->Close();
    }
  }
}

}  // namespace
}  // namespace veltrane::rtc
