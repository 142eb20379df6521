// The storage mirror of one engine: how long a folder takes to be stored in a
// bucket once it is indexed.
//   mirror_bench <folder> <state dir> <endpoint> <bucket> <access key> <secret key>
// Indexes the folder first (not timed), then starts an engine with the bucket and
// prints "mirror <seconds> s cpu <seconds> s files <n>" once every file is stored.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "bucket/client.h"
#include "engine/engine.h"

namespace {

using namespace veltrane;
using namespace std::chrono_literals;

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

engine::Config Config(const std::string& folder, const std::string& state) {
  engine::Config c;
  c.DeviceID = "bench";
  c.DeviceName = "bench";
  c.StateDir = state;
  c.Folders.push_back({"benchfolder", "data", folder, {}, "", ""});
  return c;
}

// Runs e until done() holds (checked every 20 ms); false after limit.
template <typename F>
bool RunUntil(const std::shared_ptr<engine::Engine>& e, F done, std::chrono::seconds limit) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { (void)e->Run(ctx); });
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (std::chrono::steady_clock::now() < end && !(ok = done()))
    std::this_thread::sleep_for(20ms);
  ctx->Cancel();
  t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: mirror_bench <folder> <state> <endpoint> <bucket> <key> <secret>\n");
    return 2;
  }
  const std::string folder = argv[1], state = argv[2];
  int64_t files = 0;
  {
    auto e = engine::Engine::New(Config(folder, state));
    if (!e) return std::fprintf(stderr, "%s\n", e.error().Text().c_str()), 1;
    // Indexed when the count stops growing for a second.
    int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    RunUntil(
        *e,
        [&] {
          int64_t n = (*e)->Status().Folders.at(0).Files;
          auto now = std::chrono::steady_clock::now();
          if (n != last) last = n, since = now;
          return n > 0 && now - since > 1s;
        },
        600s);
    files = last;
  }
  auto client = bucket::Client::New({argv[3], "", argv[4], "", argv[5], argv[6]});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  auto cfg = Config(folder, state);
  cfg.Cloud = *client;
  cfg.CloudUpload = true;
  auto e = engine::Engine::New(cfg);
  if (!e) return std::fprintf(stderr, "%s\n", e.error().Text().c_str()), 1;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = RunUntil(
      *e,
      [&] {
        auto c = (*e)->Status().Cloud;
        return c.Stored == files && c.Pending == 0;
      },
      1800s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto c = (*e)->Status().Cloud;
  if (!ok) {
    std::fprintf(stderr, "not stored: %lld of %lld, error %s\n", static_cast<long long>(c.Stored),
                 static_cast<long long>(files), c.Error.c_str());
    return 1;
  }
  std::printf("mirror %.2f s cpu %.2f s files %lld\n", secs, CpuSeconds() - cpu0,
              static_cast<long long>(files));
  return 0;
}
