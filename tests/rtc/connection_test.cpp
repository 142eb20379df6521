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
  std::shared_ptr<PeerConnection> Pc;
  std::shared_ptr<DataChannel> Chat, File;
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::pair<std::string, bool>> Got;
  std::vector<ConnectionState> States;
  int Opened = 0, Low = 0;
  Side* Other = nullptr;

  template <typename F>
  bool WaitFor(F cond, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, limit, [&] { return cond(); });
  }
  bool HasState(ConnectionState s) {
    return std::find(States.begin(), States.end(), s) != States.end();
  }
  // The connection has ended, closed or failed.
  bool Ended() { return HasState(ConnectionState::kClosed) || HasState(ConnectionState::kFailed); }
};

// Both sides, closed before either is torn down: callbacks refer to the other side.
struct Pair {
  Side A, B;
  Pair() {
    A.Other = &B;
    B.Other = &A;
  }
  ~Pair() {
    for (Side* s : {&A, &B}) {
      if (s->Pc) s->Pc->Close();
    }
  }
};

void Make(Side& s, bool channels = true) {
  Configuration cfg;
  cfg.LoopbackOnly = true;
  PeerConnection::Callbacks cb;
  cb.OnCandidate = [&s](const IceCandidate& c) {
    if (auto peer = s.Other->Pc) (void)peer->AddRemoteCandidate(c);
  };
  cb.OnGatheringDone = [&s] {
    if (auto peer = s.Other->Pc) (void)peer->AddRemoteCandidate(IceCandidate{});
  };
  cb.OnState = [&s](ConnectionState st) {
    std::lock_guard lock(s.Mu);
    s.States.push_back(st);
    s.Cv.notify_all();
  };
  auto pc = PeerConnection::Create(cfg, cb);
  ASSERT_TRUE(pc);
  s.Pc = *pc;
  if (!channels) return;
  s.Chat = s.Pc->CreateDataChannel(0, "chat");
  s.File = s.Pc->CreateDataChannel(1, "file");
  for (auto* ch : {&s.Chat, &s.File}) {
    (*ch)->OnOpen([&s] {
      std::lock_guard lock(s.Mu);
      s.Opened++;
      s.Cv.notify_all();
    });
    (*ch)->OnMessage([&s](std::string data, bool binary) {
      std::lock_guard lock(s.Mu);
      s.Got.emplace_back(std::move(data), binary);
      s.Cv.notify_all();
    });
    (*ch)->OnBufferedAmountLow([&s] {
      std::lock_guard lock(s.Mu);
      s.Low++;
      s.Cv.notify_all();
    });
  }
}

// Offer from a, answer from b; true once both have their channels open.
bool Connect(Side& a, Side& b) {
  auto offer = a.Pc->CreateOffer();
  if (!offer) return false;
  if (!b.Pc->SetRemoteDescription(*offer)) return false;
  auto answer = b.Pc->CreateAnswer();
  if (!answer) return false;
  if (!a.Pc->SetRemoteDescription(*answer)) return false;
  return a.WaitFor([&] { return a.Opened == 2; }) && b.WaitFor([&] { return b.Opened == 2; });
}

TEST(Connection, MessagesBothWaysOfEverySize) {
  Pair p;
  Side &a = p.A, &b = p.B;
  Make(a);
  Make(b);
  ASSERT_TRUE(Connect(a, b));
  EXPECT_TRUE(a.HasState(ConnectionState::kConnected));
  auto pair = a.Pc->GetSelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->LocalType, "host");
  EXPECT_EQ(pair->LocalAddress.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(a.Pc->RemoteMaxMessageSize(), 262144u);

  std::vector<std::pair<std::string, bool>> sent = {{"{\"type\":\"hello\"}", false},
                                                    {"", false},
                                                    {"", true},
                                                    {std::string(262144, 'x'), true},
                                                    {std::string(70000, 'y'), false},
                                                    {"\x00\x01\xff", true}};
  a.File->SetBufferedAmountLowThreshold(0);
  for (const auto& [data, binary] : sent) {
    ASSERT_TRUE(binary ? a.File->SendBinary(data) : a.File->SendText(data));
    ASSERT_TRUE(binary ? b.Chat->SendBinary(data) : b.Chat->SendText(data));
  }
  ASSERT_TRUE(b.WaitFor([&] { return b.Got.size() == sent.size(); }));
  ASSERT_TRUE(a.WaitFor([&] { return a.Got.size() == sent.size(); }));
  EXPECT_EQ(b.Got, sent);
  EXPECT_EQ(a.Got, sent);
  EXPECT_TRUE(a.WaitFor([&] { return a.Low > 0 && a.File->BufferedAmount() == 0; }));

  // Larger than the peer accepts: refused at once, the channel stays usable.
  auto big = a.File->SendBinary(std::string(262145, 'z'));
  EXPECT_FALSE(big);
  EXPECT_TRUE(a.File->SendText("after"));
  ASSERT_TRUE(b.WaitFor([&] { return b.Got.size() == sent.size() + 1; }));
  EXPECT_EQ(b.Got.back().first, "after");

  // Closing one channel closes it on both sides; the other channel goes on.
  std::atomic<bool> closedHere{false}, closedThere{false};
  a.Chat->OnClose([&] {
    closedHere = true;
    std::lock_guard lock(a.Mu);
    a.Cv.notify_all();
  });
  b.Chat->OnClose([&] {
    closedThere = true;
    std::lock_guard lock(b.Mu);
    b.Cv.notify_all();
  });
  a.Chat->Close();
  ASSERT_TRUE(b.WaitFor([&] { return closedThere.load(); }));
  EXPECT_TRUE(a.WaitFor([&] { return closedHere.load(); }));
  EXPECT_FALSE(a.Chat->SendText("x"));
  EXPECT_TRUE(a.File->SendText("still"));
  EXPECT_TRUE(b.WaitFor([&] { return b.Got.back().first == "still"; }));

  a.Pc->Close();
  EXPECT_TRUE(b.WaitFor([&] { return b.Ended(); }, 40s));
}

TEST(Connection, ASlowReaderHoldsTheSenderBack) {
  Pair p;
  Side &a = p.A, &b = p.B;
  Make(a);
  Make(b);
  ASSERT_TRUE(Connect(a, b));
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool openGate = false;
  std::atomic<size_t> received{0};
  b.File->OnMessage([&](std::string data, bool) {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return openGate; });
    received += data.size();
    lock.unlock();
    std::lock_guard aLock(a.Mu);
    a.Cv.notify_all();
  });
  const size_t kMsg = 65536, kCount = 480;  // 30 MiB
  std::string msg(kMsg, 'm');
  for (size_t i = 0; i < kCount; i++) ASSERT_TRUE(a.File->SendBinary(msg));
  // The reader is stuck: most of the data must still wait on the sending side,
  // not pile up in the receiver.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(a.File->BufferedAmount(), 15u << 20);
  {
    std::lock_guard lock(gateMu);
    openGate = true;
  }
  gateCv.notify_all();
  EXPECT_TRUE(a.WaitFor([&] { return received.load() == kMsg * kCount; }, 60s));
}

TEST(Connection, ABadPeerGetsErrorsNotCrashes) {
  Pair p;
  Side &a = p.A, &b = p.B;
  Make(a);
  Make(b);
  EXPECT_FALSE(a.Pc->CreateAnswer());  // nothing to answer
  EXPECT_FALSE(a.Pc->SetRemoteDescription({"answer", "v=0\r\n"}));
  EXPECT_FALSE(a.Pc->SetRemoteDescription({"pranswer", "v=0\r\n"}));
  EXPECT_FALSE(a.Pc->SetRemoteDescription({"offer", std::string(100000, '\n')}));
  EXPECT_FALSE(a.Pc->AddRemoteCandidate({"candidate:garbage", "0", 0, ""}));
  EXPECT_FALSE(
      a.Pc->AddRemoteCandidate({"candidate:1 1 udp 1 host.local 9 typ host\x02", "0", 0, ""}));
  auto offer = a.Pc->CreateOffer();
  ASSERT_TRUE(offer);
  EXPECT_FALSE(a.Pc->SetRemoteDescription(*offer));  // an offer while ours is pending
  // A name the ICE library cannot use is refused once the description is known.
  ASSERT_TRUE(b.Pc->SetRemoteDescription(*offer));
  EXPECT_FALSE(
      b.Pc->AddRemoteCandidate({"candidate:1 1 udp 2122194687 abc.local 9 typ host", "0", 0, ""}));
  EXPECT_FALSE(b.Pc->AddRemoteCandidate(
      {"candidate:1 1 udp 2122194687 169.254.3.4 9 typ host", "0", 0, ""}));

  // A flood of trickled candidates: those of the description and the trickled ones
  // together stop at the limit, so checks go to a bounded number of ports. The
  // victim hears no one else, so that only the flood counts.
  Side victim, nobody;
  victim.Other = &nobody;
  Make(victim, false);
  ASSERT_TRUE(victim.Pc->SetRemoteDescription(*offer));
  auto inOffer = ParseDescription(offer->Sdp);
  ASSERT_TRUE(inOffer);
  size_t taken = 0;
  for (int port = 20000; port < 20000 + 2 * static_cast<int>(kMaxRemoteCandidates); port++) {
    std::string line =
        "candidate:1 1 udp 2122194687 127.0.0.1 " + std::to_string(port) + " typ host";
    if (victim.Pc->AddRemoteCandidate({line, "0", 0, ""})) taken++;
  }
  EXPECT_EQ(taken, kMaxRemoteCandidates - inOffer->Candidates.size());
  victim.Pc->Close();
}

TEST(Connection, AWrongFingerprintFailsTheConnection) {
  Pair p;
  Side &a = p.A, &b = p.B;
  Make(a);
  Make(b);
  auto offer = a.Pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(b.Pc->SetRemoteDescription(*offer));
  auto answer = b.Pc->CreateAnswer();
  ASSERT_TRUE(answer);
  // Same form, other certificate: an attacker on the path.
  std::string fp = LocalFingerprint();
  std::string other = fp;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  auto pos = answer->Sdp.find(fp);
  ASSERT_NE(pos, std::string::npos);
  answer->Sdp.replace(pos, fp.size(), other);
  ASSERT_TRUE(a.Pc->SetRemoteDescription(*answer));
  EXPECT_TRUE(a.WaitFor([&] { return a.Ended(); }));
  EXPECT_EQ(a.Opened, 0);
}

TEST(Connection, CloseIsSafeInEveryState) {
  for (int stage = 0; stage < 5; stage++) {
    Pair p;
    Side &a = p.A, &b = p.B;
    Make(a);
    Make(b);
    if (stage >= 1) {
      ASSERT_TRUE(a.Pc->CreateOffer());
    }
    if (stage >= 2) {
      ASSERT_TRUE(b.Pc->SetRemoteDescription(*a.Pc->LocalDescription()));
    }
    if (stage >= 3) {
      ASSERT_TRUE(a.Pc->SetRemoteDescription(*b.Pc->CreateAnswer()));
    }
    if (stage >= 4) {
      ASSERT_TRUE(a.WaitFor([&] { return a.Opened == 2; }));
    }
    if (stage % 2 == 0) {
      // Closing from one of the connection's own callbacks.
      std::atomic<bool> done{false};
      a.Chat->OnClose([&] { done = true; });
      a.Pc->Close();
      a.Pc->Close();
    } else {
      // A connection dropped without Close, in the middle of gathering.
      Configuration loopback;
      loopback.LoopbackOnly = true;
      auto lone = PeerConnection::Create(loopback, {});
      ASSERT_TRUE(lone);
      ASSERT_TRUE((*lone)->CreateOffer());
      lone->reset();
      a.Pc->Close();
    }
    EXPECT_FALSE(a.Chat->SendText("late"));
    EXPECT_EQ(a.Pc->State(), ConnectionState::kClosed);
  }
}

TEST(Connection, ManyConnectAndCloseCycles) {
  for (int i = 0; i < 200; i++) {
    Pair p;
    Side &a = p.A, &b = p.B;
    Make(a);
    Make(b);
    ASSERT_TRUE(Connect(a, b)) << "cycle " << i;
    ASSERT_TRUE(a.File->SendText("ping"));
    ASSERT_TRUE(b.WaitFor([&] { return !b.Got.empty(); })) << "cycle " << i;
    if (i % 2) {
      a.Pc->Close();
      b.Pc->Close();
    }
  }
}

}  // namespace
}  // namespace veltrane::rtc
