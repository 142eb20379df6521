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
  std::shared_ptr<IceTransport> ice;
  std::mutex mu;
  std::condition_variable cv;
  bool gathered = false;
  bool connected = false;
  std::vector<std::string> packets;

  End() {
    Configuration cfg;
    cfg.loopback_only = true;
    IceTransport::Callbacks cb;
    cb.on_gathering_done = [this](bool) { Note([&] { gathered = true; }); };
    cb.on_state = [this](IceState s) {
      if (s == IceState::kConnected) Note([&] { connected = true; });
    };
    cb.on_packet = [this](const uint8_t* data, size_t len) {
      Note([&] { packets.emplace_back(reinterpret_cast<const char*>(data), len); });
    };
    ice = IceTransport::Create(cfg, cb);
  }
  ~End() { ice->Close(); }

  template <typename F>
  void Note(F change) {
    std::lock_guard lock(mu);
    change();
    cv.notify_all();
  }
  template <typename F>
  bool WaitFor(F cond) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 15s, [&] { return cond(); });
  }
  // What the peer learns from our description.
  RemoteSession Remote(const std::vector<std::string>& candidates) {
    LocalIceParameters p = ice->LocalParameters();
    RemoteSession r;
    r.ice_ufrag = p.Ufrag;
    r.ice_pwd = p.Pwd;
    r.candidates = candidates;
    r.end_of_candidates = true;
    return r;
  }
  void Send(const std::string& s) {
    ice->Send(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  bool Got(const std::string& s) {
    return WaitFor([&] { return std::find(packets.begin(), packets.end(), s) != packets.end(); });
  }
};

TEST(IceTransport, ConnectsSendsAndRestarts) {
  End a, b;
  EXPECT_FALSE(a.ice->PrepareOffer());  // no restart asked for
  ASSERT_TRUE(a.WaitFor([&] { return a.gathered; }));
  LocalIceParameters offered = a.ice->LocalParameters();
  ASSERT_FALSE(offered.Candidates.empty());
  EXPECT_TRUE(offered.GatheringDone);
  EXPECT_FALSE(b.ice->SetRemote(a.Remote(offered.Candidates), true));
  b.ice->PrepareAnswer();
  ASSERT_TRUE(b.WaitFor([&] { return b.gathered; }));
  EXPECT_FALSE(a.ice->SetRemote(b.Remote(b.ice->LocalParameters().Candidates), false));
  ASSERT_TRUE(a.WaitFor([&] { return a.connected; }));
  ASSERT_TRUE(b.WaitFor([&] { return b.connected; }));
  auto pair = a.ice->GetSelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local_type, "host");
  EXPECT_EQ(pair->remote_address.rfind("127.0.0.1:", 0), 0u);
  a.Send("\x17 from a");
  b.Send("\x17 from b");
  EXPECT_TRUE(b.Got("\x17 from a"));
  EXPECT_TRUE(a.Got("\x17 from b"));

  // A restart by the offerer: both sides take new credentials and announce their
  // candidates again under them.
  a.ice->RequestRestart();
  auto again = a.ice->PrepareOffer();
  ASSERT_TRUE(again);
  LocalIceParameters restarted = a.ice->LocalParameters();
  EXPECT_NE(restarted.Ufrag, offered.Ufrag);
  ASSERT_EQ(again->size(), offered.Candidates.size());
  for (size_t i = 0; i < again->size(); i++) {
    EXPECT_EQ((*again)[i].Line, offered.Candidates[i]);
    EXPECT_EQ((*again)[i].Ufrag, restarted.Ufrag);
  }
  std::string b_ufrag = b.ice->LocalParameters().Ufrag;
  auto answered = b.ice->SetRemote(a.Remote({}), true);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->empty());
  for (const auto& c : *again) ASSERT_TRUE(b.ice->AddRemoteCandidate(c.Line, c.Ufrag));
  LocalIceParameters b_now = b.ice->LocalParameters();
  EXPECT_NE(b_now.Ufrag, b_ufrag);
  for (const auto& c : *answered) EXPECT_EQ(c.Ufrag, b_now.Ufrag);
  EXPECT_FALSE(a.ice->SetRemote(b.Remote({}), false));
  for (const auto& c : *answered) ASSERT_TRUE(a.ice->AddRemoteCandidate(c.Line, c.Ufrag));

  a.ice->Close();
  EXPECT_TRUE(a.ice->AddRemoteCandidate("", "").error().Is(base::ErrorKind::kClosed));
}

}  // namespace
}  // namespace veltrane::rtc
