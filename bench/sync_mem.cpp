// Two engines in one process on an in-memory link: how long content takes from
// the moment it is in place on A until B holds it.
//   sync_mem_bench <scratch dir> [big|small|all]
// Case big: one 1 GiB file. Case small: 10,000 files of 10 KiB in 100 folders.
// Each case prints one line:
//   "<case> <seconds> s <rate> <unit> cpu <seconds> s peak-rss <MB> MB".
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "engine/engine.h"
#include "mem_link.h"
#include "pcp/hash_file.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;
using namespace std::chrono_literals;

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double PeakRssMB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Two running, linked engines with one empty folder each under dir.
class Pair {
 public:
  explicit Pair(const std::string& dir) : dir_(dir) {
    a_ = make("A");
    b_ = make("B");
    for (auto& e : {a_, b_}) {
      threads_.emplace_back([this, e] { (void)e->Run(ctx_); });
    }
    link_ = std::make_unique<engine::testing::Link>(a_, b_);
  }
  ~Pair() {
    link_.reset();
    ctx_->Cancel();
    for (auto& t : threads_) t.join();
  }
  std::string A() const { return dir_ + "/A/sync"; }
  std::string B() const { return dir_ + "/B/sync"; }
  engine::Engine& EngineA() { return *a_; }
  engine::Engine& EngineB() { return *b_; }

 private:
  std::shared_ptr<engine::Engine> make(const std::string& name) {
    engine::Config c;
    c.DeviceID = "dev" + name;
    c.DeviceName = name;
    c.StateDir = dir_ + "/" + name + "/state";
    c.Folders.push_back({"f1", "Bench", dir_ + "/" + name + "/sync", {}, "", ""});
    auto e = engine::Engine::New(c);
    if (!e) {
      std::fprintf(stderr, "engine: %s\n", e.error().Text().c_str());
      std::exit(1);
    }
    return *e;
  }

  std::string dir_;
  base::Ctx ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<engine::Engine> a_, b_;
  std::vector<std::thread> threads_;
  std::unique_ptr<engine::testing::Link> link_;
};

// Waits until done() holds (polled every 10 ms) and reports the case.
// Also notes when A has indexed everything (indexed()), to tell scanning time
// from transfer time.
template <typename Done, typename Indexed>
bool Measure(const char* name, double units, const char* unit, Done done, Indexed indexed,
             const std::function<void()>& place) {
  ::sync();  // staged data is on disk, so its write-back does not run during the case
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  double scanned = -1;
  place();
  auto limit = t0 + 600s;
  while (!done()) {
    if (scanned < 0 && indexed()) {
      scanned = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "%s: not in sync after 600 s\n", name);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s %.3f s %.1f %s cpu %.2f s peak-rss %.0f MB (indexed on A after %.3f s)\n", name,
              secs, units / secs, unit, CpuSeconds() - cpu0, PeakRssMB(), scanned);
  std::fflush(stdout);
  return true;
}

bool BigCase(const std::string& dir) {
  const int64_t size = int64_t{1} << 30;
  fs::create_directories(dir + "/stage");
  if (!engine::testing::WriteRandomFile(dir + "/stage/big.bin", size, 1)) return false;
  Pair p(dir);
  std::this_thread::sleep_for(1s);  // both engines are up and have met
  const std::string target = p.B() + "/big.bin";
  bool ok = Measure(
      "big", static_cast<double>(size) / 1e6, "MB/s",
      [&] {
        struct stat st {};
        return ::stat(target.c_str(), &st) == 0 && st.st_size == size;
      },
      [&] { return p.EngineA().Status().Folders[0].Files == 1; },
      [&] { fs::rename(dir + "/stage/big.bin", p.A() + "/big.bin"); });
  if (ok) {
    auto ha = pcp::HashFile(p.A() + "/big.bin"), hb = pcp::HashFile(target);
    ok = ha && hb && ha->Root == hb->Root;
    if (!ok) std::fprintf(stderr, "big: content differs\n");
  }
  return ok;
}

bool SmallCase(const std::string& dir) {
  const int folders = 100, perFolder = 100, fileSize = 10240;
  for (int d = 0; d < folders; d++) {
    std::string sub = dir + "/stage/tree/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int i = 0; i < perFolder; i++) {
      if (!engine::testing::WriteRandomFile(sub + "/f" + std::to_string(i), fileSize,
                                            d * 1000 + i + 7))
        return false;
    }
  }
  Pair p(dir);
  std::this_thread::sleep_for(1s);
  const int64_t total = folders * perFolder;
  bool ok = Measure(
      "small", static_cast<double>(total), "files/s",
      [&] {
        auto st = p.EngineB().Status();
        return !st.Folders.empty() && st.Folders[0].Files == total && st.Pending == 0;
      },
      [&] { return p.EngineA().Status().Folders[0].Files == total; },
      [&] { fs::rename(dir + "/stage/tree", p.A() + "/tree"); });
  if (ok) {
    for (int d = 0; d < folders && ok; d++) {
      for (int i = 0; i < perFolder && ok; i++) {
        std::string rel = "/tree/d" + std::to_string(d) + "/f" + std::to_string(i);
        auto ha = pcp::HashFile(p.A() + rel), hb = pcp::HashFile(p.B() + rel);
        ok = ha && hb && ha->Root == hb->Root;
      }
    }
    if (!ok) std::fprintf(stderr, "small: content differs\n");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sync_mem_bench <scratch dir> [big|small|all]\n");
    return 2;
  }
  std::string dir = argv[1], which = argc > 2 ? argv[2] : "all";
  bool ok = true;
  if (which == "big" || which == "all") {
    ok = BigCase(dir + "/big") && ok;
    fs::remove_all(dir + "/big");
  }
  if (which == "small" || which == "all") {
    ok = SmallCase(dir + "/small") && ok;
    fs::remove_all(dir + "/small");
  }
  return ok ? 0 : 1;
}
