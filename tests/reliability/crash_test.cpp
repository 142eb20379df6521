// Crash and resume: two background programs and the real origin on loopback, a
// mixed folder (one 512 MiB file and 2,000 small files in nested folders) on its
// way from alpha to beta, and one of the three programs killed with SIGKILL at
// random points of the transfer and started again at once. Every restart must go
// on from the part files (the bytes alpha serves stay close to the folder's size),
// the end state must be byte-identical on both sides with no part file left, and
// no file may ever be incomplete under its final name (a watcher reads each one
// the moment it appears there).
//
// The random points are drawn from a seed printed at the start; set
// VELTRANE_RELIABILITY_SEED to run the same points again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "final_name_watcher.h"
#include "folder_sums.h"
#include "integration/computer.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reliability::FinalNameWatcher;
using reliability::Sums;
using testing::Eventually;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBigFile = int64_t{512} << 20;
constexpr int kSmallFiles = 2000;
// A transfer that makes no progress for this long after a restart does not resume.
constexpr auto kStallLimit = 120s;
// What one kill may cost on top of the folder's size: the pieces in flight when
// it came (up to 8 pieces of 1 MiB and 8 small files), and those alpha had
// already queued and counted as served for a receiver that was gone (up to 32
// requests of one member). A restart that fetched every held byte again would
// cost the bytes received so far, hundreds of MiB on average.
constexpr int64_t kKillAllowance = int64_t{40} << 20;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t Seed() {
  if (const char* s = std::getenv("VELTRANE_RELIABILITY_SEED")) return std::stoull(s);
  return std::random_device{}();
}

enum class Victim { kReceiver, kSender, kOrigin };

struct CrashCase {
  const char* Name;
  veltrane::Victim Victim;
  int Kills;
  // The kill comes the moment the big file lands under its name instead, before
  // the index that records it is saved (at most a second later).
  bool WhenBigFileLands = false;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.Name;
}

const CrashCase kCases[] = {
    {"Receiver", Victim::kReceiver, 20},
    {"Sender", Victim::kSender, 20},
    {"Origin", Victim::kOrigin, 4},
    {"ReceiverAsTheBigFileLands", Victim::kReceiver, 1, true},
};

// Kills the background program and starts it again at once; true once it answers.
bool KillAndRestart(Computer& c) {
  c.Service->Signal(SIGKILL);
  if (!c.Service->Wait(10s)) return false;
  c.Start();
  return Eventually([&] { return c.Announced(); }, 30s);
}

// The piece bytes the program has served since it started.
int64_t ServedBytes(Computer& c) {
  auto s = c.State();
  if (!s.contains("state") || !s["state"].contains("sync")) return 0;
  return s["state"]["sync"].value("servedBytes", int64_t{0});
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  // One source folder for every case: each case checks at its end that alpha
  // left it exactly as it was made.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vtcrash-src-XXXXXX";
    srcBase_ = ::mkdtemp(tmpl);
    seed_ = Seed();
    auto t0 = Clock::now();
    sums_ =
        new Sums(reliability::MakeMixedFolder(srcBase_ + "/Docs", kBigFile, kSmallFiles, seed_));
    std::printf("crash: seed %llu; made %zu files, %.1f MiB, in %.1f s\n",
                static_cast<unsigned long long>(seed_), sums_->size(),
                static_cast<double>(reliability::TotalBytes(*sums_)) / (1 << 20), Since(t0));
  }
  static void TearDownTestSuite() {
    delete sums_;
    sums_ = nullptr;
    fs::remove_all(srcBase_);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/vtcrash-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    StartOrigin(0);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    origin_.reset();
    fs::remove_all(base_);
  }

  // The origin on port (0: any), with an output file of its own per run so that
  // its "listening on" line is this run's.
  void StartOrigin(uint16_t port) {
    std::string dir = base_ + "/origin-" + std::to_string(originRuns_++);
    fs::create_directories(dir);
    std::vector<std::string> args = {"--ice", "stun:127.0.0.1:9"};
    if (port) args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    origin_.reset();
    origin_ = std::make_unique<testing::OriginProcess>(dir, args);
  }

  static inline std::string srcBase_;
  static inline uint64_t seed_ = 0;
  static inline Sums* sums_ = nullptr;

  std::string base_;
  int originRuns_ = 0;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_P(CrashTest, EveryRestartResumesAndNoFileIsEverIncompleteUnderItsName) {
  const CrashCase& cc = GetParam();
  const Sums& sums = *sums_;
  const int64_t total = reliability::TotalBytes(sums);
  const std::string src = srcBase_ + "/Docs";
  ASSERT_FALSE(origin_->Url().empty());
  const uint16_t port = origin_->Port();
  std::string place;
  ASSERT_NO_FATAL_FAILURE(StartPairInOneRoom(base_, origin_->Url(), a_, b_, place));
  Computer &a = *a_, &b = *b_;
  FinalNameWatcher watcher(place, "Docs", sums);
  const std::string got = place + "/Docs";
  const std::string bigPart = got + "/big.bin" + std::string(index::kPartSuffix);

  // Bytes on beta's side: files seen complete under their names, and what the big
  // file's part file holds (it is sparse until its pieces are written).
  auto progress = [&] {
    struct stat st {};
    int64_t part =
        ::stat(bigPart.c_str(), &st) == 0 ? std::min<int64_t>(st.st_blocks * 512, kBigFile) : 0;
    return watcher.VerifiedBytes() + part;
  };
  auto complete = [&] { return watcher.Verified() == sums.size(); };

  // The kills come at random points of the bytes received, each a random moment
  // up to a tenth of a second after its point was passed. The points end at 80 %:
  // on a fast machine the last fifth of the folder can arrive between two kills.
  std::mt19937_64 rng(seed_ ^ static_cast<uint64_t>(cc.Victim) * 0x9e3779b97f4a7c15ULL);
  std::uniform_real_distribution<double> where(0.02, 0.80);
  std::vector<int64_t> points;
  for (int i = 0; i < cc.Kills; i++) points.push_back(static_cast<int64_t>(where(rng) * total));
  std::sort(points.begin(), points.end());
  std::uniform_int_distribution<int> jitter(0, 100);

  const auto start = Clock::now();
  ASSERT_EQ(a.Act("api/folders/add", {{"paths", {src}}})["state"]["folders"].size(), 1u);
  ASSERT_TRUE(Eventually([&] { return progress() > 0; }, kStallLimit)) << a.Log() << b.Log();
  std::printf("crash %s: the first bytes arrived %.1f s after the folder was added\n", cc.Name,
              Since(start));
  // Waits until done() holds; fails when the bytes received stop growing meanwhile.
  auto advance = [&](const std::function<bool()>& done) -> ::testing::AssertionResult {
    int64_t last = -1;
    auto lastChange = Clock::now();
    while (!done()) {
      int64_t p = progress();
      if (p != last) last = p, lastChange = Clock::now();
      if (Clock::now() - lastChange > kStallLimit) {
        return ::testing::AssertionFailure()
               << "the transfer stopped at " << p << " of " << total << " bytes\n"
               << a.Log() << b.Log();
      }
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
  };
  int64_t servedByEarlierRuns = 0;  // by the alpha processes that were killed
  int kills = 0;
  for (int64_t point : points) {
    if (cc.WhenBigFileLands) {
      ASSERT_TRUE(advance([&] { return fs::exists(got + "/big.bin"); }));
    } else {
      ASSERT_TRUE(advance([&] { return progress() >= point || complete(); })) << "kills: " << kills;
      std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
      if (complete()) break;
    }
    const double at = Since(start);
    const double share = 100.0 * static_cast<double>(progress()) / static_cast<double>(total);
    const auto killed = Clock::now();
    switch (cc.Victim) {
      case Victim::kReceiver:
        ASSERT_TRUE(KillAndRestart(b)) << b.Log();
        break;
      case Victim::kSender:
        servedByEarlierRuns += ServedBytes(a);
        ASSERT_TRUE(KillAndRestart(a)) << a.Log();
        break;
      case Victim::kOrigin:
        origin_->Process().Signal(SIGKILL);
        ASSERT_TRUE(origin_->Process().Wait(10s));
        StartOrigin(port);
        ASSERT_EQ(origin_->Port(), port) << origin_->Output();
        break;
    }
    kills++;
    std::printf("crash %s: kill %d/%d at %.1f s, %.1f%% received, answering again after %.2f s\n",
                cc.Name, kills, cc.Kills, at, share, Since(killed));
    std::fflush(stdout);
  }
  EXPECT_EQ(kills, cc.Kills) << "the transfer ended before every kill was made";

  // The end: every file complete on beta, and no part file left.
  ASSERT_TRUE(advance(
      [&] { return complete() && reliability::NamesEndingWith(got, index::kPartSuffix).empty(); }));
  const double secs = Since(start);
  const int64_t served = servedByEarlierRuns + ServedBytes(a);
  watcher.Stop();

  auto t0 = Clock::now();
  Sums there = reliability::SumTree(got), here = reliability::SumTree(src);
  EXPECT_TRUE(there == sums) << "beta's folder differs from what was sent:\n"
                             << reliability::TreeDiff(sums, there);
  EXPECT_TRUE(here == sums) << "alpha's folder changed:\n" << reliability::TreeDiff(sums, here);
  for (const auto& f : watcher.Failures()) ADD_FAILURE() << f;
  const auto events = watcher.EventCounts();
  std::printf(
      "crash %s: %d kills; %zu files, %.1f MiB in place after %.1f s; alpha served %.1f MiB "
      "(%.2f times the folder); %zu reads of files as they appeared (%zu moved in, %zu "
      "created, %zu written in place; %zu gone before they could be read); both sides hashed "
      "in %.1f s\n",
      cc.Name, kills, sums.size(), static_cast<double>(total) / (1 << 20), secs,
      static_cast<double>(served) / (1 << 20),
      static_cast<double>(served) / static_cast<double>(total), watcher.Checks(), events.MovedIn,
      events.Created, events.Written, watcher.Vanished(), Since(t0));
  // Resumed, not fetched again: the bytes served stay within the folder's size and
  // what the kills may cost in flight. A sender killed in between counts only up
  // to its last report, so this figure is a lower bound in that case.
  EXPECT_LE(served, total + kills * kKillAllowance);
  EXPECT_GE(served, cc.Victim == Victim::kSender ? 0 : total);
}

INSTANTIATE_TEST_SUITE_P(Killed, CrashTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace veltrane
