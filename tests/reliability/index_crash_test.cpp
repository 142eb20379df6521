// Crashes during the saves of a large folder's index: two background programs and
// the real origin on loopback, a folder of 100,000 files of 1 KiB on its way from
// alpha to beta, and twenty kills with SIGKILL, each victim started again once its
// index was checked:
//   - alpha during its first scan of the folder, at random points of what it
//     recorded and as one of the snapshots it saves meanwhile is being written;
//   - beta at random points of what it received, while its journal takes a batch
//     a second, and the moment a snapshot is being written (an "index-*.tmp" in
//     its state directory).
// While the victim is down its index is opened from a copy of its files as the
// next start opens it (the snapshot with its journal replayed), and every live
// record must name a file of the folder of its size whose content hashes to the
// record's root: a crash may lose the last batch, which the next scan finds
// again, but never leave a record of content the folder does not hold. At the end
// beta's tree is alpha's byte for byte, no part file is left, alpha's folder is as
// it was made, and beta's index after a clean stop holds every file.
//
// The random points are drawn from a seed printed at the start; set
// VELTRANE_RELIABILITY_SEED to run the same points again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "folder_sums.h"
#include "index/folder.h"
#include "index/index_file.h"
#include "index/journal.h"
#include "index/path.h"
#include "integration/computer.h"
#include "origin/client.h"
#include "pcp/hash_file.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reliability::Sums;
using testing::Eventually;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100000;
constexpr int kPerDir = 100;
constexpr size_t kFileSize = 1024;
// The kills: of alpha while it scans the folder for the first time, of beta at
// random points of what it received, and of beta as a snapshot is being written.
constexpr int kSenderKills = 3;
constexpr int kReceiverKills = 12;
constexpr int kSnapshotKills = 5;
// No progress for this long (files recorded by the victim, or files received by
// beta) is a stall.
constexpr auto kStallLimit = 120s;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t Seed() {
  if (const char* s = std::getenv("VELTRANE_RELIABILITY_SEED")) return std::stoull(s);
  return std::random_device{}();
}

// The folder of kFiles files of random bytes in folders of kPerDir; their sums.
Sums MakeFolder(const std::string& root, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Sums sums;
  std::vector<uint64_t> buf(kFileSize / sizeof(uint64_t));
  char name[32];
  for (int i = 0; i < kFiles; i++) {
    std::snprintf(name, sizeof name, "d%03d/f%02d.dat", i / kPerDir, i % kPerDir);
    if (i % kPerDir == 0) fs::create_directories(fs::path(root + "/" + name).parent_path());
    for (auto& w : buf) w = rng();
    const std::string path = root + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(buf.data(), 1, kFileSize, f);
      std::fclose(f);
    }
    auto sum = reliability::SumFile(path);
    sums[name] = sum ? *sum : reliability::FileSum{-1, "unwritten"};
  }
  return sums;
}

// The index file of a state directory's one folder, and the temporary file of a
// snapshot or of a journal started afresh after one, while it is being written.
struct StateFiles {
  std::string Index;  // "" while there is none
  std::string Tmp;    // "index-<id>.json.tmp" or "index-<id>.journal.tmp"; "" when none
};

StateFiles Look(const std::string& stateDir) {
  StateFiles out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(stateDir, ec)) {
    auto name = e.path().filename().string();
    if (!name.starts_with("index-")) continue;
    if (name.ends_with(".json")) out.Index = e.path().string();
    if (name.ends_with(".json.tmp") || name.ends_with(".journal.tmp")) out.Tmp = name;
  }
  return out;
}

// The length and modification time of the index file and of its journal: they
// change with every save.
struct SaveStamp {
  std::vector<int64_t> Values;
  bool operator==(const SaveStamp&) const = default;
};

SaveStamp Stamp(const std::string& stateDir) {
  SaveStamp out;
  auto files = Look(stateDir);
  if (files.Index.empty()) return out;
  const std::string stem = files.Index.substr(0, files.Index.size() - 5);
  for (const std::string& path : {files.Index, stem + ".journal"}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) st = {};
    out.Values.insert(out.Values.end(), {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  return out;
}

// What an index read from disk holds, and how it compares with its folder.
struct IndexCheck {
  bool Exists = false;
  size_t SnapshotRecords = 0;
  size_t JournalRecords = 0;  // record frames of complete batches, replayed over it
  uint64_t JournalDropped = 0;
  size_t Records = 0;  // after the replay, tombstones included
  size_t Live = 0;
  std::vector<std::string> LivePaths;
  std::vector<std::string> Faults;  // the first few records that do not hold
  size_t FaultCount = 0;
};

// Opens the index of the folder at root from a copy of the files in stateDir (the
// next start's own open would cut a torn journal tail) and checks every live
// record against the folder: a regular file of the record's size whose content
// has the record's root and piece size, and never a part file.
IndexCheck CheckIndex(const std::string& stateDir, const std::string& root,
                      const std::string& scratch) {
  IndexCheck out;
  auto files = Look(stateDir);
  if (files.Index.empty()) return out;
  out.Exists = true;
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const std::string stem = fs::path(files.Index).stem().string();  // "index-<id>"
  for (const char* ext : {".json", ".journal", ".seq"}) {
    std::error_code ec;
    fs::copy_file(stateDir + "/" + stem + ext, scratch + "/" + stem + ext, ec);
  }
  const std::string copy = scratch + "/" + stem + ".json";
  const std::string id = stem.substr(std::string_view("index-").size());
  auto fault = [&](std::string text) {
    if (out.FaultCount++ < 10) out.Faults.push_back(std::move(text));
  };

  // The counts: records of the snapshot, and those its journal adds.
  auto text = base::ReadFile(copy);
  if (!text) {
    fault("the index file cannot be read: " + text.error().Text());
    return out;
  }
  index::IndexData d;
  index::RecordSink count = [&](index::Record&&) { out.SnapshotRecords++; };
  if (auto s = index::DecodeIndex(*text, d, &count); !s) {
    fault("the index file does not decode: " + s.error().Text());
    return out;
  }
  if (auto j = index::ReadJournal(scratch + "/" + stem + ".journal", index::MarkOf(*text))) {
    out.JournalRecords = j->Matches ? j->Records.size() : 0;
    out.JournalDropped = j->Dropped;
  }
  text->clear();

  auto folder = index::Folder::Open(copy, id, "");
  if (!folder) {
    fault("the index does not open: " + folder.error().Text());
    return out;
  }
  const auto records = (*folder)->All();
  out.Records = records.size();
  std::vector<const index::Record*> live;
  for (const auto& r : records) {
    if (r.Deleted) continue;
    live.push_back(&r);
    out.LivePaths.push_back(r.Path);
  }
  out.Live = live.size();

  // Two threads hash the files: the check runs while the victim is down.
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < live.size();) {
      const index::Record& r = *live[i];
      std::string why;
      const std::string path = root + "/" + r.Path;
      struct stat st {};
      if (r.Path.ends_with(index::kPartSuffix)) {
        why = "a record of a part file";
      } else if (::lstat(path.c_str(), &st) != 0) {
        why = "no file there";
      } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file there";
      } else if (st.st_size != r.Size) {
        why = "the file holds " + std::to_string(st.st_size) + " bytes, the record " +
              std::to_string(r.Size);
      } else if (auto h = pcp::HashFile(path, r.Size); !h) {
        why = "the file cannot be hashed: " + h.error().Text();
      } else if (h->Root != r.Root || h->PieceSize != r.PieceSize) {
        why = "the file's content is not the record's (root " + h->Root + ", recorded " + r.Root +
              ")";
      }
      if (!why.empty()) {
        std::lock_guard lock(mu);
        fault(r.Path + ": " + why);
      }
    }
  };
  std::thread other(work);
  work();
  other.join();
  return out;
}

// The number of live records the program reports for its one folder (-1: none yet).
int64_t Files(Computer& c) {
  auto s = c.State();
  if (!s.contains("state") || !s["state"].contains("sync")) return -1;
  const auto& folders = s["state"]["sync"]["folders"];
  if (!folders.is_array() || folders.empty()) return -1;
  return folders[0].value("files", int64_t{-1});
}

struct Kill {
  Computer* Victim = nullptr;
  int64_t Point = 0;  // records the victim holds in its index
  // Then, the moment the next snapshot is being written.
  bool AtSnapshot = false;
};

class IndexCrashTest : public WithOrigin {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vtidxcrash-src-XXXXXX";
    srcBase_ = ::mkdtemp(tmpl);
    seed_ = Seed();
    auto t0 = Clock::now();
    sums_ = new Sums(MakeFolder(srcBase_ + "/Many", seed_));
    std::printf("index-crash: seed %llu; made %zu files in %.1f s\n",
                static_cast<unsigned long long>(seed_), sums_->size(), Since(t0));
  }
  static void TearDownTestSuite() {
    delete sums_;
    sums_ = nullptr;
    fs::remove_all(srcBase_);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    WithOrigin::TearDown();
  }

  static inline std::string srcBase_;
  static inline uint64_t seed_ = 0;
  static inline Sums* sums_ = nullptr;
  std::unique_ptr<Computer> a_, b_;
};

TEST_F(IndexCrashTest, NoKillLeavesAnIndexThatPointsAtContentTheFolderDoesNotHold) {
  const Sums& sums = *sums_;
  const std::string src = srcBase_ + "/Many";
  std::string place;
  ASSERT_NO_FATAL_FAILURE(StartPairInOneRoom(base_, origin_->Url(), a_, b_, place));
  Computer &a = *a_, &b = *b_;
  const std::string got = place + "/Many";
  const std::string scratch = base_ + "/scratch";

  // The schedule: alpha's kills first, during its first scan, at random points of
  // the records the scan stores and, last, as one of the snapshots it saves
  // meanwhile; then beta's, at random points of the files it received. Beta's
  // first kills wait for a snapshot after their point, where snapshots come
  // often (each is half again the size of the last one, and a start after a kill
  // during one writes one again at once).
  std::mt19937_64 rng(seed_);
  std::vector<Kill> kills;
  {
    std::uniform_real_distribution<double> scanned(0.05, 0.60);
    std::vector<int64_t> points;
    for (int i = 0; i < kSenderKills - 1; i++) points.push_back(scanned(rng) * kFiles);
    std::sort(points.begin(), points.end());
    for (int64_t p : points) kills.push_back({&a, p});
    kills.push_back({&a, 0, true});
  }
  {
    constexpr int kBetaKills = kReceiverKills + kSnapshotKills;
    std::uniform_real_distribution<double> received(0.02, 0.75);
    std::vector<int64_t> points;
    for (int i = 0; i < kBetaKills; i++) points.push_back(received(rng) * kFiles);
    std::sort(points.begin(), points.end());
    for (int i = 0; i < kBetaKills; i++) kills.push_back({&b, points[i], i < kSnapshotKills});
  }
  // A kill at a point comes a random moment after it: for beta anywhere in the
  // second between two journal batches, for alpha soon (its scan is quick).
  std::uniform_int_distribution<int> alphaJitter(0, 100), betaJitter(0, 1000);
  // Each victim's index files as its last kill left them: a kill at a point waits
  // until the program started again has saved once, so that it comes while the
  // saves go on rather than always before the first save after a start.
  std::map<const Computer*, SaveStamp> leftAt;
  std::map<const Computer*, int64_t> liveLeft;  // and the live records in them

  const auto start = Clock::now();
  ASSERT_EQ(a.Act("api/folders/add", {{"paths", {src}}})["state"]["folders"].size(), 1u);

  // Waits until done() holds, asking it every `every`; fails when progress() (asked
  // every 50 ms: each look builds the program's state) stops growing meanwhile.
  auto advance = [&](const std::function<bool()>& done, const std::function<int64_t()>& progress,
                     std::chrono::milliseconds every,
                     const char* what) -> ::testing::AssertionResult {
    int64_t last = -2;
    auto lastChange = Clock::now(), lastLook = Clock::time_point{};
    while (!done()) {
      if (Clock::now() - lastLook > 50ms) {
        lastLook = Clock::now();
        int64_t p = progress();
        if (p != last) last = p, lastChange = Clock::now();
        if (Clock::now() - lastChange > kStallLimit) {
          return ::testing::AssertionFailure()
                 << what << " stopped at " << p << " of " << kFiles << " files\n"
                 << a.Log() << b.Log();
        }
      }
      std::this_thread::sleep_for(every);
    }
    return ::testing::AssertionSuccess();
  };

  int n = 0, snapshotKills = 0;
  for (const Kill& k : kills) {
    Computer& c = *k.Victim;
    const bool alpha = &c == &a;
    const std::string stateDir = c.Dir + "/state";
    const char* name = alpha ? "alpha" : "beta";
    int64_t held = -1;  // the victim's records, as last seen
    const std::function<int64_t()> progress = [&] { return held = Files(c); };
    const char* what = alpha ? "alpha's scan" : "the transfer";
    const bool atSnapshot = k.AtSnapshot;
    bool after = false;  // the kill comes after beta took in every file
    if (!alpha || !atSnapshot) {
      // After a restart, a kill at a point waits for a save, and one at a snapshot
      // for more records than the index on disk holds (a start after a kill during
      // a snapshot writes the same one again at once). Once beta holds every file
      // it has nothing more to save: the kills left come at random moments of its
      // runs from then on.
      const bool again = leftAt.contains(&c);
      ASSERT_TRUE(advance(
          [&] {
            held = Files(c);
            after = !alpha && held == kFiles;
            if (held < k.Point) return false;
            if (!again || after) return true;
            return atSnapshot ? held > liveLeft[&c] : !(Stamp(stateDir) == leftAt[&c]);
          },
          progress, 20ms, what))
          << "kill " << n + 1;
    }
    std::string caught;
    if (atSnapshot) {
      ASSERT_TRUE(advance(
          [&] {
            caught = Look(stateDir).Tmp;
            return !caught.empty();
          },
          progress, 1ms, what))
          << "kill " << n + 1 << ", waiting for a snapshot";
      snapshotKills++;
    } else {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(alpha ? alphaJitter(rng) : betaJitter(rng)));
      held = Files(c);
    }
    const double at = Since(start);
    c.Service->Signal(SIGKILL);
    ASSERT_TRUE(c.Service->Wait(10s));
    n++;
    const std::string tmpLeft = Look(stateDir).Tmp;
    std::string when = atSnapshot ? "as " + caught + " was being written"
                       : after    ? "a random point after the transfer"
                                  : "a random point";
    if (atSnapshot && tmpLeft.empty()) when = "as " + caught + " was renamed";
    if (!atSnapshot && !tmpLeft.empty()) when += ", as " + tmpLeft + " was being written";

    const auto t0 = Clock::now();
    IndexCheck ic = CheckIndex(stateDir, alpha ? src : got, scratch);
    const double checkSecs = Since(t0);
    leftAt[&c] = Stamp(stateDir);
    liveLeft[&c] = static_cast<int64_t>(ic.Live);
    for (const auto& f : ic.Faults) ADD_FAILURE() << name << " after kill " << n << ": " << f;
    if (ic.FaultCount > ic.Faults.size()) {
      ADD_FAILURE() << "... " << ic.FaultCount - ic.Faults.size() << " more faults";
    }

    const auto restarted = Clock::now();
    c.Start();
    ASSERT_TRUE(Eventually([&] { return c.Announced(); }, 30s)) << c.Log();
    std::printf(
        "index-crash: kill %d/%zu of %s at %.1f s (%s), holding %lld files; index on "
        "disk: %s%zu records (%zu in the snapshot, %zu journal records replayed, %llu bytes "
        "dropped), %zu live, all checked in %.1f s, %zu faults; answering again after %.2f s\n",
        n, kills.size(), name, at, when.c_str(), static_cast<long long>(held),
        ic.Exists ? "" : "none yet, ", ic.Records, ic.SnapshotRecords, ic.JournalRecords,
        static_cast<unsigned long long>(ic.JournalDropped), ic.Live, checkSecs, ic.FaultCount,
        Since(restarted));
    std::fflush(stdout);
    if (HasFailure()) return;
  }

  // The end: every file on beta, and no part file left.
  ASSERT_TRUE(advance(
      [&] {
        return Files(b) == kFiles && reliability::NamesEndingWith(got, index::kPartSuffix).empty();
      },
      [&] { return Files(b); }, 500ms, "the transfer"));
  const double secs = Since(start);
  Sums there = reliability::SumTree(got), here = reliability::SumTree(src);
  EXPECT_TRUE(there == sums) << "beta's folder differs from what was sent:\n"
                             << reliability::TreeDiff(sums, there);
  EXPECT_TRUE(here == sums) << "alpha's folder changed:\n" << reliability::TreeDiff(sums, here);

  // Beta's index after a clean stop: one snapshot that holds every file as it is.
  b.Service->Signal(SIGTERM);
  ASSERT_TRUE(b.Service->Wait(60s)) << b.Log();
  IndexCheck ic = CheckIndex(b.Dir + "/state", got, scratch);
  for (const auto& f : ic.Faults) ADD_FAILURE() << "beta after its clean stop: " << f;
  EXPECT_EQ(ic.FaultCount, ic.Faults.size()) << "more faults";
  std::vector<std::string> want;
  for (const auto& [rel, s] : sums) want.push_back(rel);
  std::sort(ic.LivePaths.begin(), ic.LivePaths.end());
  EXPECT_EQ(ic.LivePaths, want) << "beta's index does not hold every file";
  EXPECT_EQ(ic.JournalRecords, 0u) << "a clean stop leaves the journal empty";
  std::printf(
      "index-crash: %d kills, %d of them as a snapshot was written; %zu files in place after "
      "%.1f s; beta's index after its clean stop: %zu records, %zu live\n",
      n, snapshotKills, sums.size(), secs, ic.Records, ic.Live);
}

}  // namespace
}  // namespace veltrane
