// Two ICE transports in one process, signalled directly, over loopback.
#include "rtc/ice_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "rtc/sdp.h"

namespace veltrane::rtc {
namespace {

using namespace std::chrono_literals;

struct End {
  std::shared_ptr<IceTransport> Ice;
  std::mutex Mu;
  std::condition_variable Cv;
  bool Gathered = false;
  bool Connected = false;
  std::vector<std::string> Packets;

  End() {
    Configuration cfg;
    cfg.LoopbackOnly = true;
    IceTransport::Callbacks cb;
    cb.OnGatheringDone = [this](bool) { Note([&] { Gathered = true; }); };
    cb.OnState = [this](IceState s) {
      if (s == IceState::kConnected) Note([&] { Connected = true; });
    };
    cb.OnPacket = [this](const uint8_t* data, size_t len) {
      Note([&] { Packets.emplace_back(reinterpret_cast<const char*>(data), len); });
    };
    Ice = IceTransport::Create(cfg, cb);
  }
  ~End() { Ice->Close(); }

  template <typename F>
  void Note(F change) {
    std::lock_guard lock(Mu);
    change();
    Cv.notify_all();
  }
  template <typename F>
  bool WaitFor(F cond) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, 15s, [&] { return cond(); });
  }
  // What the peer learns from our description.
  RemoteSession Remote(const std::vector<std::string>& candidates) {
    LocalIceParameters p = Ice->LocalParameters();
    RemoteSession r;
    r.IceUfrag = p.Ufrag;
    r.IcePwd = p.Pwd;
    r.Candidates = candidates;
    r.EndOfCandidates = true;
    return r;
  }
  void Send(const std::string& s) {
    Ice->Send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  bool Got(const std::string& s) {
    return WaitFor([&] { return std::find(Packets.begin(), Packets.end(), s) != Packets.end(); });
  }
};

TEST(IceTransport, ConnectsSendsAndRestarts) {
  End a, b;
  EXPECT_FALSE(a.Ice->PrepareOffer());  // no restart asked for
  ASSERT_TRUE(a.WaitFor([&] { return a.Gathered; }));
  LocalIceParameters offered = a.Ice->LocalParameters();
  ASSERT_FALSE(offered.Candidates.empty());
  EXPECT_TRUE(offered.GatheringDone);
  EXPECT_FALSE(b.Ice->SetRemote(a.Remote(offered.Candidates), true));
  b.Ice->PrepareAnswer();
  ASSERT_TRUE(b.WaitFor([&] { return b.Gathered; }));
  EXPECT_FALSE(a.Ice->SetRemote(b.Remote(b.Ice->LocalParameters().Candidates), false));
  ASSERT_TRUE(a.WaitFor([&] { return a.Connected; }));
  ASSERT_TRUE(b.WaitFor([&] { return b.Connected; }));
  auto pair = a.Ice->GetSelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->LocalType, "host");
  EXPECT_EQ(pair->RemoteAddress.rfind("127.0.0.1:", 0), 0u);
  a.Send("\x17 from a");
  b.Send("\x17 from b");
  EXPECT_TRUE(b.Got("\x17 from a"));
  EXPECT_TRUE(a.Got("\x17 from b"));

  // A restart by the offerer: both sides take new credentials and announce their
  // candidates again under them.
  a.Ice->RequestRestart();
  auto again = a.Ice->PrepareOffer();
  ASSERT_TRUE(again);
  LocalIceParameters restarted = a.Ice->LocalParameters();
  EXPECT_NE(restarted.Ufrag, offered.Ufrag);
  ASSERT_EQ(again->size(), offered.Candidates.size());
  for (size_t i = 0; i < again->size(); i++) {
    EXPECT_EQ((*again)[i].Line, offered.Candidates[i]);
    EXPECT_EQ((*again)[i].Ufrag, restarted.Ufrag);
  }
  std::string bUfrag = b.Ice->LocalParameters().Ufrag;
  auto answered = b.Ice->SetRemote(a.Remote({}), true);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->empty());
  for (const auto& c : *again) ASSERT_TRUE(b.Ice->AddRemoteCandidate(c.Line, c.Ufrag));
  LocalIceParameters bNow = b.Ice->LocalParameters();
  EXPECT_NE(bNow.Ufrag, bUfrag);
  for (const auto& c : *answered) EXPECT_EQ(c.Ufrag, bNow.Ufrag);
  EXPECT_FALSE(a.Ice->SetRemote(b.Remote({}), false));
  for (const auto& c : *answered) ASSERT_TRUE(a.Ice->AddRemoteCandidate(c.Line, c.Ufrag));

  a.Ice->Close();
  EXPECT_TRUE(a.Ice->AddRemoteCandidate("", "").error().Is(base::ErrorKind::kClosed));
}

}  // namespace
}  // namespace veltrane::rtc
