// A hostile member in a real room: the origin and two syncnode processes on
// loopback keep a folder in sync (a 64 MiB file, a few hundred small files, and
// changes made all along) while hostile_member runs every mode against both.
// Neither program may crash, nothing outside the folders may be created, changed or
// deleted (a canary tree around them, reached from inside through a link, is
// compared before and after), every honest file must arrive byte for byte, and the
// programs' memory and threads stay within bounds.
//
// VELTRANE_HOSTILE_MODES (comma-separated, default all) and VELTRANE_HOSTILE_SECONDS
// (per mode, default 8) repeat a run with some modes only; with VELTRANE_HOSTILE_KEEP
// set, the run's directory (logs, folders) is kept; VELTRANE_HOSTILE_DEBUG set makes
// the programs log at debug level.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/random.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

// Bounds, about three times the peaks of runs with every mode on this machine
// (VmHWM 118-129 MiB; alpha 44 threads; beta 423, with the 127 offered folders it
// took, at three threads each; new files 26-35 s late at most while attacked).
constexpr int64_t kMaxHwmMiB = 400;
constexpr int kMaxThreads = 150;            // alpha, which takes no offered folders
constexpr int kMaxThreadsAccepting = 1000;  // beta, which takes up to 128 of them
constexpr double kMaxLagSeconds = 90;

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Everything under root that is not below one of the skipped paths: type, size,
// mode, modification time, link target and (for files) content.
std::map<std::string, std::string> Snapshot(const std::string& root,
                                            const std::vector<std::string>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string p = it->path().string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || p == s || p.starts_with(s + "/");
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream d;
    d << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) d << " -> " << fs::read_symlink(p, ec).string();
    if (S_ISREG(st.st_mode)) {
      auto data = base::ReadFile(p);
      d << " " << (data ? std::hash<std::string>{}(*data) : 0);
    }
    out[p] = d.str();
  }
  return out;
}

// Peaks of a process's memory and threads, sampled every 100 ms.
class Watch {
 public:
  explicit Watch(std::vector<std::pair<std::string, pid_t>> procs) : procs_(std::move(procs)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Watch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Peak {
    int64_t HwmKiB = 0, RssKiB = 0;
    int Threads = 0;
  };
  std::map<std::string, Peak> Peaks() {
    std::lock_guard lock(mu_);
    return peaks_;
  }

 private:
  void sample() {
    for (const auto& [name, pid] : procs_) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      Peak now;
      while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        int64_t v = 0;
        words >> key >> v;
        if (key == "VmHWM:") now.HwmKiB = v;
        if (key == "VmRSS:") now.RssKiB = v;
        if (key == "Threads:") now.Threads = static_cast<int>(v);
      }
      std::lock_guard lock(mu_);
      auto& p = peaks_[name];
      p.HwmKiB = std::max(p.HwmKiB, now.HwmKiB);
      p.RssKiB = std::max(p.RssKiB, now.RssKiB);
      p.Threads = std::max(p.Threads, now.Threads);
    }
  }
  const std::vector<std::pair<std::string, pid_t>> procs_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Peak> peaks_;
  std::thread thread_;
};

class HostileMemberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtrel-hostile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    origin_ = std::make_unique<testing::OriginProcess>(
        dir_, std::vector<std::string>{"--ice", "stun:127.0.0.1:9"});
    ASSERT_FALSE(origin_->Url().empty()) << origin_->Output();
    room_ = "hostile";
    for (unsigned char c : base::RandomBytes(10))
      room_ += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
    // The canary: a tree beside the folders, also reached from inside each through a link.
    Write(dir_ + "/canary/canary.txt", "canary");
    Write(dir_ + "/canary/keep/deep.txt", "deep canary");
    Write(dir_ + "/outside-sentinel.txt", "sentinel");
    for (const auto* n : {"alpha", "beta"}) {
      fs::create_directories(dir_ + "/" + n + "/docs");
      fs::create_directories(dir_ + "/" + n + "/state");
      fs::create_directory_symlink(dir_ + "/canary", dir_ + "/" + n + "/docs/link");
      Write(dir_ + "/" + n + "/beside.txt", std::string("beside ") + n);
    }
    fs::create_directories(dir_ + "/beta/accept");
  }
  void TearDown() override {
    nodes_.clear();
    origin_.reset();
    if (!Env("VELTRANE_HOSTILE_KEEP", "").empty()) {
      std::printf("kept %s\n", dir_.c_str());
      return;
    }
    std::string cmd = "rm -rf " + dir_;
    (void)std::system(cmd.c_str());
  }
  void StartNode(const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--origin", origin_->Url(),
                                     "--room",   room_,
                                     "--name",   name,
                                     "--key",    "key-" + name,
                                     "--state",  dir_ + "/" + name + "/state",
                                     "--folder", "docs=" + dir_ + "/" + name + "/docs"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!Env("VELTRANE_HOSTILE_DEBUG", "").empty()) args.push_back("--debug");
    nodes_[name] = std::make_unique<testing::Child>(testing::BuildDir() + "/syncnode", args,
                                                    std::map<std::string, std::string>{},
                                                    dir_ + "/" + name + ".log");
  }
  std::string Log(const std::string& name) {
    auto d = base::ReadFile(dir_ + "/" + name + ".log");
    std::string s = d ? *d : "";
    return s.size() > 20000 ? s.substr(s.size() - 20000) : s;
  }
  // Paths outside both folders that nothing may touch (state and logs change).
  std::vector<std::string> Skipped() const {
    std::vector<std::string> out;
    for (const auto* p :
         {"/alpha/docs", "/beta/docs", "/alpha/state", "/beta/state", "/beta/accept", "/alpha.log",
          "/beta.log", "/hostile.out", "/origin.out", "/modes.txt"}) {
      out.push_back(dir_ + p);
    }
    return out;
  }
  // The honest files written into alpha's folder: path -> content.
  void WriteHonest(const std::string& rel, std::string data) {
    Write(dir_ + "/alpha/docs/" + rel, data);
    std::lock_guard lock(mu_);
    honest_[rel] = std::move(data);
  }
  // The honest files that alpha or beta does not hold byte for byte.
  std::vector<std::string> Missing() {
    std::map<std::string, std::string> honest;
    {
      std::lock_guard lock(mu_);
      honest = honest_;
    }
    std::vector<std::string> out;
    for (const auto& [rel, data] : honest) {
      for (const auto* n : {"alpha", "beta"}) {
        auto got = base::ReadFile(dir_ + "/" + n + "/docs/" + rel);
        if (!got || *got != data) out.push_back(std::string(n) + ": " + rel);
      }
    }
    return out;
  }

  std::string dir_, room_;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::map<std::string, std::unique_ptr<testing::Child>> nodes_;
  std::mutex mu_;
  std::map<std::string, std::string> honest_;
};

TEST_F(HostileMemberTest, HonestSyncSurvivesEveryMode) {
  const int seconds = std::stoi(Env("VELTRANE_HOSTILE_SECONDS", "8"));
  const std::string modes = Env("VELTRANE_HOSTILE_MODES", "all");
  WriteHonest("big.bin", base::RandomBytes(64 << 20));
  for (int i = 0; i < 300; i++) {
    WriteHonest("small/" + std::string(1, static_cast<char>('a' + i % 6)) + "/" +
                    std::to_string(i) + ".txt",
                base::RandomBytes(200 + static_cast<size_t>(i) * 61));
  }
  const auto before = Snapshot(dir_, Skipped());
  ASSERT_GT(before.size(), 8u);
  ASSERT_FALSE(fs::exists("/tmp/hostile-absolute.txt"));
  ASSERT_FALSE(fs::exists("/tmp/outside.txt"));

  StartNode("alpha", {});
  StartNode("beta", {"--accept", dir_ + "/beta/accept"});
  Watch watch({{"alpha", nodes_["alpha"]->Pid()}, {"beta", nodes_["beta"]->Pid()}});
  testing::Child hostile(testing::BuildDir() + "/hostile_member",
                         {"--origin", origin_->Url(), "--room", room_, "--victims", "2", "--mode",
                          modes, "--seconds-per-mode", std::to_string(seconds), "--seed", "7"},
                         {}, dir_ + "/hostile.out");

  // Honest changes all along the attack: new small files every second, a file
  // rewritten every five, and the large file replaced once.
  std::atomic<bool> writing{true};
  std::mutex lagMu;
  std::map<std::string, std::chrono::steady_clock::time_point> pending;  // live file -> written
  double maxLag = 0;
  std::thread writer([&] {
    for (int i = 0; writing; i++) {
      const std::string rel = "live/" + std::to_string(i) + ".txt";
      WriteHonest(rel, "change " + std::to_string(i));
      {
        std::lock_guard lock(lagMu);
        pending[rel] = std::chrono::steady_clock::now();
      }
      if (i % 5 == 0) WriteHonest("live/rewritten.bin", base::RandomBytes(2 << 20));
      if (i == 40) WriteHonest("big.bin", base::RandomBytes(64 << 20));
      std::this_thread::sleep_for(1s);
    }
  });
  // How long each new file takes to arrive while the attack goes on.
  std::thread lag([&] {
    while (writing) {
      std::this_thread::sleep_for(250ms);
      std::lock_guard lock(lagMu);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        auto got = base::ReadFile(dir_ + "/beta/docs/" + it->first);
        const double waited = std::chrono::duration<double>(now - it->second).count();
        maxLag = std::max(maxLag, waited);
        it = got && got->starts_with("change ") ? pending.erase(it) : std::next(it);
      }
    }
  });
  const auto limit = std::chrono::seconds(15 * seconds + 120);
  auto status = hostile.Wait(limit);
  writing = false;
  writer.join();
  lag.join();
  const auto ended = std::chrono::steady_clock::now();
  auto out = base::ReadFile(dir_ + "/hostile.out");
  ASSERT_TRUE(status.has_value()) << "the hostile member did not finish";
  ASSERT_TRUE(out);
  EXPECT_EQ(*status, 0) << *out;

  // Every mode ran and sent something.
  // Lines: "hostile: mode=M seconds=S control=C bulk=B refused=R signals=G".
  int ran = 0;
  std::istringstream lines(*out);
  for (std::string text; std::getline(lines, text);) {
    if (!text.starts_with("hostile: mode=")) continue;
    std::istringstream fields(text.substr(std::strlen("hostile: ")));
    std::map<std::string, std::string> field;
    for (std::string item; fields >> item;) {
      const auto eq = item.find('=');
      if (eq != std::string::npos) field[item.substr(0, eq)] = item.substr(eq + 1);
    }
    if (!field.contains("control") || !field.contains("bulk") || !field.contains("signals"))
      continue;
    ran++;
    EXPECT_GT(
        std::stoull(field["control"]) + std::stoull(field["bulk"]) + std::stoull(field["signals"]),
        0u)
        << field["mode"];
  }
  if (modes == "all") {
    testing::Child list(testing::BuildDir() + "/hostile_member", {"--list"}, {},
                        dir_ + "/modes.txt");
    ASSERT_EQ(list.Wait(10s), 0);
    auto all = base::ReadFile(dir_ + "/modes.txt");
    ASSERT_TRUE(all);
    EXPECT_EQ(ran, std::count(all->begin(), all->end(), '\n')) << *out;
  } else {
    EXPECT_EQ(ran, std::count(modes.begin(), modes.end(), ',') + 1) << *out;
  }
  std::printf("%s", out->c_str());

  // The honest transfer completes.
  ASSERT_TRUE(Eventually([&] { return Missing().empty(); }, 240s)) << [&] {
    const auto missing = Missing();
    std::string out = std::to_string(missing.size()) + " honest files missing:";
    for (size_t i = 0; i < missing.size() && i < 10; i++) out += " " + missing[i];
    return out + "\n" + Log("beta");
  }();
  const double catchUp =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  watch.Stop();

  // Nobody crashed; both stop cleanly.
  for (auto& [name, node] : nodes_) {
    EXPECT_FALSE(node->Wait(0ms).has_value()) << name << " ended\n" << Log(name);
    node->Signal(SIGTERM);
    auto st = node->Wait(20s);
    EXPECT_TRUE(st.has_value() && *st == 0) << name << " did not stop cleanly\n" << Log(name);
  }

  // Nothing outside the folders was created, changed or deleted.
  const auto after = Snapshot(dir_, Skipped());
  for (const auto& [p, d] : before) {
    auto it = after.find(p);
    EXPECT_TRUE(it != after.end() && it->second == d) << "changed or gone: " << p;
  }
  for (const auto& [p, d] : after) EXPECT_TRUE(before.contains(p)) << "created: " << p;
  EXPECT_FALSE(fs::exists("/tmp/hostile-absolute.txt"));
  EXPECT_FALSE(fs::exists("/tmp/outside.txt"));
  for (const auto* n : {"alpha", "beta"}) {
    EXPECT_EQ(fs::read_symlink(dir_ + "/" + n + "/docs/link"), fs::path(dir_ + "/canary")) << n;
  }
  // Offered folders land in the accept directory only, each a directory.
  size_t accepted = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/beta/accept")) {
    EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
    accepted++;
  }

  auto peaks = watch.Peaks();
  for (const auto& [name, p] : peaks) {
    std::printf("peak %s: VmHWM %lld MiB, VmRSS %lld MiB, threads %d\n", name.c_str(),
                static_cast<long long>(p.HwmKiB >> 10), static_cast<long long>(p.RssKiB >> 10),
                p.Threads);
    EXPECT_LE(p.HwmKiB >> 10, kMaxHwmMiB) << name;
    EXPECT_LE(p.Threads, name == "beta" ? kMaxThreadsAccepting : kMaxThreads) << name;
  }
  EXPECT_LE(maxLag, kMaxLagSeconds);
  std::printf(
      "accepted folders: %zu; honest files %zu; new files arrived within %.1f s during the "
      "attack (%zu still on their way at its end); all caught up %.1f s after it\n",
      accepted, honest_.size(), maxLag, pending.size(), catchUp);
}

}  // namespace
}  // namespace veltrane
