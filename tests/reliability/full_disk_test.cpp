// Full disk: beta receives a folder on a small file system of the test's own
// (tmpfs, or ext4 on a loop device), mounted in a private mount namespace, and a
// filler file outside the folder leaves too little room for what alpha sends next:
// a new file and a bigger version of a file beta holds. Both downloads must fail
// with a clear error in beta's status and log, the old version must stay intact,
// nothing else in the folder may change, and once the filler goes both must
// arrive. A watcher checks every file the moment it appears under its final name.
//
// Needs root (mounts); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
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
using reliability::FileSum;
using reliability::FinalNameWatcher;
using reliability::Sums;
using testing::Eventually;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDiskSize = 48 * kMiB;
constexpr int64_t kLeftFree = 6 * kMiB;  // after the filler: room for neither download

struct DiskCase {
  const char* Name;
  const char* Type;  // "tmpfs" or "ext4"
};

void PrintTo(const DiskCase& c, std::ostream* os) {
  *os << c.Name;
}

const DiskCase kDisks[] = {{"Tmpfs", "tmpfs"}, {"Ext4", "ext4"}};

// This process and what it starts from now on get mount points of their own, so
// that the test's mounts are seen by nobody else and go with the last of them.
// An empty answer means done (once per process).
std::string PrivateMounts() {
  static std::string err = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return err;
}

int64_t FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Times the log has a failed download of path for want.
int FailuresInLog(const std::string& log, const std::string& path, const std::string& want) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("fetch failed, will retry") != std::string::npos &&
        line.find("path=" + path + " ") != std::string::npos &&
        line.find(want) != std::string::npos) {
      n++;
    }
  }
  return n;
}

// The received folder's entry in beta's engine status, or null.
base::Json FolderStatus(Computer& c) {
  auto s = c.State();
  if (!s.contains("state") || !s["state"].contains("sync")) return {};
  auto folders = s["state"]["sync"]["folders"];
  return folders.is_array() && folders.size() == 1 ? folders[0] : base::Json();
}

class FullDiskTest : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    if (auto err = PrivateMounts(); !err.empty()) {
      GTEST_SKIP() << "cannot make a private mount namespace (" << err << ")";
    }
    char tmpl[] = "/tmp/vtdisk-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    place_ = base_ + "/beta/home/Received";
    fs::create_directories(place_);
    ASSERT_NO_FATAL_FAILURE(MountDisk(GetParam().Type));
    origin_ = std::make_unique<testing::OriginProcess>(
        base_, std::vector<std::string>{"--ice", "stun:127.0.0.1:9"});
    ASSERT_FALSE(origin_->Url().empty());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    origin_.reset();
    if (mounted_ && ::umount2(place_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "umount " << place_ << ": " << std::strerror(errno);
    }
    if (!base_.empty()) fs::remove_all(base_);
  }

  void MountDisk(const std::string& type) {
    if (type == "tmpfs") {
      std::string opts = "size=" + std::to_string(kDiskSize) + ",mode=0755";
      ASSERT_EQ(::mount("vtdisk", place_.c_str(), "tmpfs", 0, opts.c_str()), 0)
          << std::strerror(errno);
    } else {
      // No blocks kept back for root: the programs here run as root, and would
      // otherwise write on into the reserve.
      std::string img = base_ + "/disk.img";
      std::string cmd = "truncate -s " + std::to_string(kDiskSize) + " " + img +
                        " && mkfs.ext4 -q -F -m 0 " + img + " && mount -o loop " + img + " " +
                        place_;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    mounted_ = true;
  }

  std::string base_, place_;
  bool mounted_ = false;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_P(FullDiskTest, DownloadsThatDoNotFitFailClearlyKeepTheOldVersionAndEndOnceThereIsRoom) {
  std::mt19937_64 rng(std::random_device{}());
  a_ = std::make_unique<Computer>(base_, "alpha", origin_->Url());
  b_ = std::make_unique<Computer>(base_, "beta", origin_->Url());
  Computer &a = *a_, &b = *b_;
  // The first versions: a 4 MiB file to be replaced and small files to stay.
  const std::string docs = a.Root + "/home/Docs";
  Sums sums;
  sums["doc.bin"] = reliability::WriteRandomFile(docs + "/doc.bin", 4 * kMiB, rng);
  for (int i = 0; i < 30; i++) {
    std::string rel = "keep/d" + std::to_string(i % 4) + "/k" + std::to_string(i) + ".dat";
    sums[rel] = reliability::WriteRandomFile(docs + "/" + rel, 1000 + 2000 * i, rng);
  }
  a.Start();
  b.Start();
  ASSERT_TRUE(Eventually([&] { return !a.URL().empty() && !b.URL().empty(); }, 15s))
      << a.Log() << b.Log();
  std::string code = a.Act("api/room", {{"create", true}})["state"]["room"];
  ASSERT_EQ(b.Act("api/room", {{"room", code}})["state"]["room"], code);
  b.Act("api/accept-root", {{"paths", {place_}}});
  FinalNameWatcher watcher(place_, "Docs", sums);
  const std::string got = place_ + "/Docs";
  a.Act("api/folders/add", {{"paths", {docs}}});
  ASSERT_TRUE(Eventually([&] { return watcher.Verified() == sums.size(); }, 60s))
      << a.Log() << b.Log();

  // Fill the disk outside the folder, then alpha gets a new file and a bigger
  // doc.bin, each larger than the room left (renamed in, so whole at once).
  const std::string filler = place_ + "/filler.bin";
  const int64_t fill = FreeBytes(place_) - kLeftFree;
  ASSERT_GT(fill, 0);
  reliability::WriteRandomFile(filler, fill, rng);
  const int64_t left = FreeBytes(place_);
  ASSERT_LT(left, kLeftFree + kMiB);
  Sums next = sums;
  const std::string staging = a.Root + "/staging";
  next["new.bin"] = reliability::WriteRandomFile(staging + "/new.bin", 12 * kMiB, rng);
  next["doc.bin"] = reliability::WriteRandomFile(staging + "/doc.bin", 10 * kMiB, rng);
  watcher.Expect("new.bin", next["new.bin"]);
  watcher.Expect("doc.bin", next["doc.bin"]);
  fs::rename(staging + "/new.bin", docs + "/new.bin");
  fs::rename(staging + "/doc.bin", docs + "/doc.bin");
  const auto sent = std::chrono::steady_clock::now();

  // Both downloads fail for want of space, said so in the log and the status; and
  // they fail again on their retry, which must not damage anything either.
  const std::string noSpace = std::strerror(ENOSPC);
  ASSERT_TRUE(Eventually(
      [&] {
        auto log = b.Log();
        return FailuresInLog(log, "new.bin", noSpace) >= 2 &&
               FailuresInLog(log, "doc.bin", noSpace) >= 2;
      },
      90s))
      << b.Log();
  auto status = FolderStatus(b);
  ASSERT_TRUE(status.is_object()) << b.State().dump();
  EXPECT_NE(status.value("error", "").find(noSpace), std::string::npos) << status.dump();
  EXPECT_TRUE(status.value("needFiles", 0) >= 2) << status.dump();

  // The old doc.bin and every other file are as they were; nothing of the new
  // versions is under its final name.
  Sums there = reliability::SumTree(got);
  for (auto it = there.begin(); it != there.end();) {
    it = it->first.ends_with(index::kPartSuffix) ? there.erase(it) : std::next(it);
  }
  EXPECT_TRUE(there == sums) << "beta's folder changed while the disk was full:\n"
                             << reliability::TreeDiff(sums, there);
  std::printf(
      "full disk %s: %.1f MiB free; both downloads had failed twice for want of space "
      "%.1f s after alpha had them; status error: %s\n",
      GetParam().Name, static_cast<double>(left) / kMiB,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(),
      status.value("error", "").c_str());

  // Room again: both arrive, and the error goes.
  fs::remove(filler);
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        return watcher.Seen("new.bin") == next["new.bin"] &&
               watcher.Seen("doc.bin") == next["doc.bin"];
      },
      60s))
      << b.Log();
  std::printf("full disk %s: both files in place %.1f s after the filler went\n", GetParam().Name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count());
  ASSERT_TRUE(Eventually(
      [&] {
        auto s = FolderStatus(b);
        return s.is_object() && !s.contains("error") && s.value("needFiles", -1) == 0;
      },
      30s))
      << FolderStatus(b).dump();
  watcher.Stop();
  there = reliability::SumTree(got);
  EXPECT_TRUE(there == next) << "beta's folder differs from alpha's:\n"
                             << reliability::TreeDiff(next, there);
  Sums here = reliability::SumTree(docs);
  EXPECT_TRUE(here == next) << "alpha's folder changed:\n" << reliability::TreeDiff(next, here);
  for (const auto& f : watcher.Failures()) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(On, FullDiskTest, ::testing::ValuesIn(kDisks),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace veltrane
