// The SCTP stack's timers, driven from the event loop: two associations joined in
// memory, without DTLS or ICE, with a link that can lose their data packets.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "rtc/event_loop.h"
#include "rtc/sctp_transport.h"

namespace veltrane::rtc {
namespace {

using namespace std::chrono_literals;

struct End {
  std::shared_ptr<SctpTransport> T;
  std::shared_ptr<DataChannel> Ch;
  std::mutex Mu;
  std::condition_variable Cv;
  bool Up = false;
  std::vector<std::string> Got;
  std::atomic<int> DropData{0};  // this many of the next data packets it sends are lost
  std::atomic<int> DataSent{0};  // data packets it sent, lost ones included

  template <typename F>
  bool WaitFor(F cond, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, limit, [&] { return cond(); });
  }
};

// A packet whose first chunk is DATA (0) or I-DATA (64), after the 12-byte common header.
bool IsData(const uint8_t* p, size_t len) {
  return len > 12 && (p[12] == 0 || p[12] == 64);
}

struct Pair {
  End A, B;
  std::vector<std::shared_ptr<base::Serial>> Serials;

  Pair() {
    Make(A, B);
    Make(B, A);
    // Both sockets exist before either side's first packet arrives (packets are
    // handed over on the loop thread), as DTLS makes sure between two programs.
    EventLoop::Get().Run([&] {
      for (End* e : {&A, &B}) {
        e->T->SetRemote(5000, kLocalMaxMessageSize);
        EXPECT_TRUE(e->T->Start());
      }
    });
  }
  ~Pair() {
    for (End* e : {&A, &B}) e->T->Close();
  }

  void Make(End& self, End& peer) {
    auto serial = std::make_shared<base::Serial>();
    Serials.push_back(serial);
    SctpTransport::Callbacks cb;
    cb.Output = [&self, &peer](const uint8_t* data, size_t len) {
      if (IsData(data, len)) {
        self.DataSent++;
        int left = self.DropData.load();
        while (left > 0 && !self.DropData.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) return;
      }
      std::weak_ptr<SctpTransport> to = peer.T;
      EventLoop::Get().Post([to, p = std::string(reinterpret_cast<const char*>(data), len)] {
        if (auto t = to.lock()) t->Input(reinterpret_cast<const uint8_t*>(p.data()), p.size());
      });
    };
    cb.OnUp = [&self] {
      std::lock_guard lock(self.Mu);
      self.Up = true;
      self.Cv.notify_all();
    };
    self.T = SctpTransport::Create(serial, std::move(cb));
    self.Ch = self.T->Channel(0, "c");
    self.Ch->OnMessage([&self](std::string data, bool) {
      std::lock_guard lock(self.Mu);
      self.Got.push_back(std::move(data));
      self.Cv.notify_all();
    });
  }

  bool Up() {
    return A.WaitFor([&] { return A.Up; }) && B.WaitFor([&] { return B.Up; });
  }
};

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(f, name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

TEST(SctpTimers, TheStackRunsNoThreadOfItsOwn) {
  Pair p;
  ASSERT_TRUE(p.Up());
  // Its iterator thread stays: it sleeps until asked for work, which we never do.
  for (const auto& name : ThreadNames()) {
    EXPECT_NE(name, "SCTP timer");
    EXPECT_NE(name, "SCTP/IP4 rcv");
    EXPECT_NE(name, "SCTP/IP6 rcv");
  }
}

TEST(SctpTimers, AnIdleAssociationHasFewRounds) {
  Pair p;
  ASSERT_TRUE(p.Up());
  std::this_thread::sleep_for(500ms);  // past the short rounds that follow traffic
  const uint64_t before = SctpTransport::TimerRounds();
  std::this_thread::sleep_for(2s);
  // Once a second when idle; the stack's own thread made 200 rounds in 2 s.
  EXPECT_LE(SctpTransport::TimerRounds() - before, 5u);
  // Traffic brings the short rounds back, and they end with it.
  ASSERT_TRUE(p.A.Ch->SendText("after a pause"));
  ASSERT_TRUE(p.B.WaitFor([&] { return p.B.Got.size() == 1; }));
}

// A data packet lost after a while is still sent again: the retransmission timer
// fires however long the association was idle, and after the rounds had stopped
// for want of any association.
TEST(SctpTimers, ALostPacketIsSentAgainAfterEveryKindOfPause) {
  struct Case {
    const char* Name;
    std::chrono::milliseconds Alone;  // with no association at all, before the pair is made
    std::chrono::milliseconds Idle;   // the pair idle before the lost packet
  };
  const Case cases[] = {
      {"at once", 0ms, 0ms},
      {"after an idle while", 0ms, 1500ms},
      {"after the rounds stopped", 2000ms, 1500ms},
  };
  for (const auto& c : cases) {
    std::this_thread::sleep_for(c.Alone);
    Pair p;
    ASSERT_TRUE(p.Up()) << c.Name;
    std::this_thread::sleep_for(c.Idle);
    p.A.DropData = 1;  // the first try
    const int sentBefore = p.A.DataSent;
    ASSERT_TRUE(p.A.Ch->SendText(c.Name)) << c.Name;
    ASSERT_TRUE(p.B.WaitFor([&] { return p.B.Got.size() == 1; })) << c.Name;
    EXPECT_EQ(p.B.Got[0], c.Name);
    EXPECT_GE(p.A.DataSent - sentBefore, 2) << c.Name;  // it went out again
  }
}

}  // namespace
}  // namespace veltrane::rtc
