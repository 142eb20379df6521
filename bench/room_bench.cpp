// Connection setup through a room: the real origin and coturn on 127.0.0.1, two
// Rooms in this process. Times from the moment the second member starts (it
// fetches ICE servers, joins and offers) until both sides heard the other's hello;
// direct, and with the relay forced. Prints the median of N runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/random.h"
#include "origin/client.h"
#include "room/room.h"
#include "support/turn.h"

using namespace veltrane;
using namespace std::chrono_literals;

namespace {

class Ready : public room::Handler {
 public:
  void OnPeerReady(const std::shared_ptr<room::Peer>&) override { ready_ = true; }
  void OnPeerGone(const std::shared_ptr<room::Peer>&) override {}
  void OnControl(const std::shared_ptr<room::Peer>&, std::string_view, std::string_view) override {}
  void OnBulk(const std::shared_ptr<room::Peer>&, bool, std::string_view) override {}
  bool IsReady() const { return ready_; }

 private:
  std::atomic<bool> ready_{false};
};

struct Running {
  std::shared_ptr<Ready> H = std::make_shared<Ready>();
  std::shared_ptr<room::Room> Room;
  base::Ctx Ctx = base::Context::WithCancel(base::Context::Background());
  std::thread T;
  explicit Running(room::Config c) {
    Room = room::Room::New(H, {}, std::move(c));
    T = std::thread([this] { (void)Room->Run(Ctx); });
  }
  ~Running() {
    Ctx->Cancel();
    T.join();
  }
};

double SetupMs(const std::string& origin, bool relay) {
  std::string code = "bench";
  for (unsigned char c : base::RandomBytes(10))
    code += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  auto cfg = [&](const char* name) {
    room::Config c;
    c.Origin = origin;
    c.Room = code;
    c.Name = name;
    c.Key = std::string("key-") + name;
    c.Caps = {"files", "sync/1"};
    c.LoopbackOnly = true;
    c.ForceRelay = relay;
    return c;
  };
  Running a(cfg("first"));
  testing::Eventually([&] { return a.Room->Self().has_value(); }, 10s);
  auto t0 = std::chrono::steady_clock::now();
  Running b(cfg("second"));
  if (!testing::Eventually([&] { return a.H->IsReady() && b.H->IsReady(); }, 30s)) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  char tmpl[] = "/tmp/vtroombench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  (void)base::WriteFileAtomic(dir + "/secret", "bench-secret\n");
  double direct = 0, relayed = 0;
  {
    testing::TurnProcess turn(dir, "bench-secret");
    std::string t = "127.0.0.1:" + std::to_string(turn.Port());
    testing::OriginProcess origin(dir,
                                  {"--ice", "stun:" + t, "--relay", "turn:" + t + "?transport=udp",
                                   "--relay-secret-file", dir + "/secret"});
    std::vector<double> d, r;
    for (int i = 0; i < runs; i++) {
      d.push_back(SetupMs(origin.Url(), false));
      r.push_back(SetupMs(origin.Url(), true));
    }
    direct = Median(d);
    relayed = Median(r);
  }
  std::string cmd = "rm -rf " + dir;
  (void)std::system(cmd.c_str());
  std::printf("room: setup direct %.0f ms, relayed %.0f ms (median of %d; join to both hellos)\n",
              direct, relayed, runs);
  return direct < 0 || relayed < 0 ? 1 : 0;
}
