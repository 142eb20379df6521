// Killed before saving: two background programs and the real origin on loopback,
// alpha sharing a folder that beta receives. Each round alpha makes changes that
// beta takes in (a file made and removed again, an edit), is killed with SIGKILL
// before it saved them, and is started again after its file was edited once more
// while it was down; then a file is made on alpha. The edit and the new file must
// both reach beta, which never restarts: alpha may not hand out again a sequence
// number or a counter that beta already holds.
//
// Every other round, once alpha is killed, its index file and journal are put back
// as they were before the round's first change, as if every save of the round had
// failed, so that the kill surely comes before the save; the other rounds kill at
// once, as the changes arrive, and may or may not beat the save.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "index/index_file.h"
#include "index/journal.h"
#include "integration/computer.h"
#include "origin/client.h"
#include "pcp/digest.h"
#include "support/process.h"

#ifndef VELTRANE_UNSAVED_ROUNDS
#define VELTRANE_UNSAVED_ROUNDS 8
#endif
// The integration suite's single round has a name of its own.
#if VELTRANE_UNSAVED_ROUNDS == 1
#define VT_UNSAVED_CASE AChangeAfterAKillBeforeTheSaveReachesTheOtherComputer
#else
#define VT_UNSAVED_CASE ChangesAfterKillsBeforeTheSaveReachTheOtherComputer
#endif

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = VELTRANE_UNSAVED_ROUNDS;
// How long a change may take to reach beta, a restart and reconnection included.
constexpr auto kArrival = 90s;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
}

std::string Read(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string("<missing>");
}

// The one index file in the computer's state directory ("" while there is none).
std::string IndexFile(Computer& c) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c.Dir + "/state", ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(".json")) return e.path().string();
  }
  return "";
}

// The journal beside an index file.
std::string JournalOf(const std::string& index) {
  return index.substr(0, index.size() - std::string_view(".json").size()) + ".journal";
}

// The record of path as the next start reads it: from the index file and the
// journal that continues it.
std::optional<index::Record> SavedRecord(const std::string& index, const std::string& path) {
  auto text = base::ReadFile(index);
  index::IndexData d;
  if (!text || !index::DecodeIndex(*text, d)) return std::nullopt;
  std::optional<index::Record> out;
  if (auto it = d.Records.find(path); it != d.Records.end()) out = it->second;
  if (auto j = index::ReadJournal(JournalOf(index), index::MarkOf(*text))) {
    for (const auto& r : j->Records) {
      if (r.Path == path) out = r;
    }
  }
  return out;
}

// Whether the saved index records content (of one piece) for path.
bool Saved(const std::string& index, const std::string& path, const std::string& content) {
  auto r = SavedRecord(index, path);
  return r && !r->Deleted && r->Root == pcp::Root({pcp::PieceHash(content)}).value();
}

// The bytes of a file, or none when it does not exist.
std::optional<std::string> Keep(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? std::optional<std::string>(std::move(*t)) : std::nullopt;
}

// Puts a file back as Keep found it.
void PutBack(const std::string& path, const std::optional<std::string>& bytes) {
  if (bytes) {
    ASSERT_TRUE(base::WriteFileAtomic(path, *bytes, 0600));
  } else {
    fs::remove(path);
  }
}

class UnsavedEndTest : public WithOrigin {
 protected:
  void TearDown() override {
    a_.reset();
    b_.reset();
    WithOrigin::TearDown();
  }

  std::unique_ptr<Computer> a_, b_;
};

TEST_F(UnsavedEndTest, VT_UNSAVED_CASE) {
  std::string place;
  ASSERT_NO_FATAL_FAILURE(StartPairInOneRoom(base_, origin_->Url(), a_, b_, place));
  Computer &a = *a_, &b = *b_;

  const std::string docs = a.Root + "/home/Docs";
  const std::string got = place + "/Docs";
  fs::create_directories(docs);
  Write(docs + "/f.txt", "first");
  ASSERT_EQ(a.Act("api/folders/add", {{"paths", {docs}}})["state"]["folders"].size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Read(got + "/f.txt") == "first"; }, kArrival))
      << a.Log() << b.Log();
  ASSERT_TRUE(Eventually([&] { return !IndexFile(a).empty(); }, 10s));
  const std::string index = IndexFile(a);

  int blockedRounds = 0, unsavedOthers = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool block = round % 2 == 0;
    const std::string k = std::to_string(round);
    std::optional<std::string> keptIndex, keptJournal;
    if (block) {
      // What the last round left, saved, is what a kill with every save failing keeps.
      ASSERT_TRUE(
          Eventually([&] { return Saved(index, "f.txt", Read(docs + "/f.txt")); }, kArrival));
      keptIndex = Keep(index);
      keptJournal = Keep(JournalOf(index));
    }

    // Changes beta takes in; the restart finds only the last one on the disk again.
    const auto start = Clock::now();
    Write(docs + "/tmp-" + k + ".txt", "made in round " + k);
    ASSERT_TRUE(Eventually([&] { return Read(got + "/tmp-" + k + ".txt") == "made in round " + k; },
                           kArrival))
        << a.Log() << b.Log();
    fs::remove(docs + "/tmp-" + k + ".txt");
    ASSERT_TRUE(Eventually([&] { return !fs::exists(got + "/tmp-" + k + ".txt"); }, kArrival))
        << a.Log() << b.Log();
    const std::string edit = "edited in round " + k;
    Write(docs + "/f.txt", edit);
    ASSERT_TRUE(Eventually([&] { return Read(got + "/f.txt") == edit; }, kArrival))
        << a.Log() << b.Log();

    a.Service->Signal(SIGKILL);
    ASSERT_TRUE(a.Service->Wait(10s));
    const double killedAt = Since(start);
    if (block) {
      ASSERT_NO_FATAL_FAILURE(PutBack(index, keptIndex));
      ASSERT_NO_FATAL_FAILURE(PutBack(JournalOf(index), keptJournal));
    }
    // The saved record of f.txt tells whether the last change was saved.
    const bool lost = !Saved(index, "f.txt", edit);
    if (block) {
      blockedRounds++;
    } else if (lost) {
      unsavedOthers++;
    }
    Write(docs + "/f.txt", "edited while alpha was down in round " + k);

    a.Start();
    ASSERT_TRUE(Eventually([&] { return a.Announced(); }, 30s)) << a.Log();
    const auto restarted = Clock::now();
    Write(docs + "/after-" + k + ".txt", "made after the restart in round " + k);
    EXPECT_TRUE(Eventually(
        [&] {
          return Read(got + "/after-" + k + ".txt") == "made after the restart in round " + k;
        },
        kArrival))
        << "a file made after the restart";
    EXPECT_TRUE(Eventually(
        [&] { return Read(got + "/f.txt") == "edited while alpha was down in round " + k; },
        kArrival))
        << "an edit made while alpha was down";
    if (HasFailure()) break;
    std::printf(
        "unsaved: round %d (%s): killed %.1f s after its first change, %s; in step "
        "%.1f s after the restart\n",
        round, block ? "saves failing" : "killed at once", killedAt,
        lost ? "its changes unsaved" : "its changes saved", Since(restarted));
    std::fflush(stdout);
  }
  std::printf("unsaved: %d rounds with saves failing, %d of %d others killed before the save\n",
              blockedRounds, unsavedOthers, kRounds - blockedRounds);
}

}  // namespace
}  // namespace veltrane
