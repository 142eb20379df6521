// Races on the disk: while an engine applies files that another engine keeps
// making (new files, new content for old ones, deletions, files in nested
// directories), a thread swaps the receiving folder's directories for symbolic
// links, to a canary tree outside the folder or to the folder's own parent, and
// back, many times a second. Nothing may be written, made, renamed, deleted or
// touched outside the folder: the canary tree and the parent are watched with
// inotify for the whole run and compared byte for byte at the end.
//
// The run lasts VELTRANE_RACE_SECONDS, else kRaceSeconds: 2 s as the engine's unit
// test, a minute in the reliability suite.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "engine/harness.h"

namespace veltrane::engine::testing {
namespace {

#ifndef VELTRANE_RACE_SECONDS_DEFAULT
#define VELTRANE_RACE_SECONDS_DEFAULT 2
#endif
constexpr int kRaceSeconds = VELTRANE_RACE_SECONDS_DEFAULT;
constexpr int kDirs = 4;

std::string DirName(int k) {
  return "d" + std::to_string(k);
}

// Every path below root with what it is: file content, "<dir>" or "-> target".
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    std::string rel = fs::relative(p, root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadText(p.string());
    }
  }
  return out;
}

// The paths that one snapshot has and the other lacks, or has otherwise.
std::string Differences(const std::map<std::string, std::string>& was,
                        const std::map<std::string, std::string>& now) {
  std::string out;
  for (const auto& [path, what] : now) {
    auto it = was.find(path);
    if (it == was.end()) {
      out += "new " + path + "\n";
    } else if (it->second != what) {
      out += "changed " + path + "\n";
    }
  }
  for (const auto& [path, what] : was) {
    if (!now.count(path)) out += "gone " + path + "\n";
  }
  return out;
}

// Every change inotify reports in the watched directories.
class Watch {
 public:
  Watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Watch() { ::close(fd_); }
  bool Add(const std::string& dir) {
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    return true;
  }
  // Reads what arrived: "<dir>/<name> mask" per event.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (!(ev->mask & IN_IGNORED)) {
          out.push_back(dirs_[ev->wd] + "/" + (ev->len ? ev->name : "") + " mask " +
                        std::to_string(ev->mask));
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, std::string> dirs_;
};

// Swaps sync/dK for a link and back, over and over, until stopped.
class Swapper {
 public:
  Swapper(std::string sync, std::string park, std::string canary)
      : sync_(std::move(sync)), park_(std::move(park)), canary_(std::move(canary)) {}

  void Run(const std::atomic<bool>& stop) {
    std::mt19937 rnd(7);
    for (int i = 0; !stop; i++) {
      std::string d = DirName(i % kDirs);
      std::string here = sync_ + "/" + d, away = park_ + "/" + d;
      if (::rename(here.c_str(), away.c_str()) != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // not made yet
        continue;
      }
      // The link points at the canary tree or, relative, at the folder's parent.
      std::string target = i % 2 ? canary_ : "..";
      bool linked = ::symlink(target.c_str(), here.c_str()) == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 2000));
      if (linked) ::unlink(here.c_str());
      restore(here, away, i);
      iterations_++;
    }
  }
  int Iterations() const { return iterations_; }

 private:
  // Puts the parked directory back. The engine may have made a new one in its
  // place meanwhile: that one is moved aside (to the park, never inside the
  // canary or the parent).
  // Each attempt parks under a name of its own: the engine can make the directory
  // again between two attempts, and a name already taken would stop the swapper.
  void restore(const std::string& here, const std::string& away, int i) {
    for (int attempt = 0; ::rename(away.c_str(), here.c_str()) != 0; attempt++) {
      if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
        ADD_FAILURE() << "putting " << here << " back: " << std::strerror(errno);
        return;
      }
      std::string stray = park_ + "/stray-" + std::to_string(i) + "-" + std::to_string(attempt);
      ::rename(here.c_str(), stray.c_str());
    }
  }

  std::string sync_, park_, canary_;
  std::atomic<int> iterations_{0};
};

// A's side: new files, new content for earlier ones and deletions, in the
// directories the swapper works on and in directories below them.
void Produce(const std::string& sync, const std::atomic<bool>& stop, std::atomic<int>& made) {
  std::mt19937 rnd(11);
  std::vector<std::string> live;
  for (int i = 0; !stop; i++) {
    int op = static_cast<int>(rnd() % 10);
    if (op < 6 || live.size() < 20) {
      std::string rel = DirName(i % kDirs) + (i % 3 == 0 ? "/sub" + std::to_string(i % 5) : "") +
                        "/f" + std::to_string(i) + ".txt";
      WriteFile(sync + "/" + rel, "content " + std::to_string(i) + std::string(rnd() % 4096, 'x'));
      live.push_back(rel);
    } else if (op < 8) {
      WriteFile(sync + "/" + live[rnd() % live.size()], "changed " + std::to_string(i));
    } else {
      size_t at = rnd() % live.size();
      std::error_code ec;
      fs::remove(sync + "/" + live[at], ec);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    }
    made++;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}

// Counts the downloads that ended in the folder (the engine logs each one's end)
// and keeps the last failure, without keeping the log of a long run.
class FetchCount : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    if (r.Message != "fetch done") return;
    std::string line = base::TextHandler::Format(r);
    std::lock_guard lock(mu_);
    if (line.find("err=\"\"") != std::string::npos) {
      applied_++;
    } else {
      lastFailure_ = line;
    }
  }
  int Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::string LastFailure() {
    std::lock_guard lock(mu_);
    return lastFailure_;
  }

 private:
  std::mutex mu_;
  int applied_ = 0;
  std::string lastFailure_;
};

int RaceSeconds() {
  const char* s = std::getenv("VELTRANE_RACE_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : kRaceSeconds;
}

TEST(DiskRace, NothingIsWrittenOutsideWhileDirectoriesTurnIntoLinks) {
  TempDir root;
  std::string aSync = root / "a/sync", bParent = root / "b/parent", bSync = bParent + "/sync";
  std::string park = root / "b/park", canary = root / "outside/canary";
  for (const auto& d : {aSync, bSync, park}) fs::create_directories(d);
  // The canary holds names that A's files have too, in the places a write
  // through a link would put them.
  WriteFile(canary + "/f1.txt", "canary one");
  WriteFile(canary + "/f2.txt", "canary two");
  WriteFile(canary + "/sub1/f3.txt", "canary three");
  fs::create_directories(canary + "/sub2");
  for (int k = 0; k < kDirs; k++) {
    fs::create_directories(aSync + "/" + DirName(k));
    fs::create_directories(bSync + "/" + DirName(k));
  }
  auto canaryBefore = Snapshot(canary);
  auto parentBefore = std::set<std::string>{"sync"};
  ASSERT_EQ(Snapshot(bParent).count("sync"), 1u);

  Watch watch;
  // Fails when inotify instances run out (128 per user by default).
  ASSERT_TRUE(watch.Add(bParent)) << std::strerror(errno);
  for (const auto& [rel, what] : canaryBefore) {
    if (what == "<dir>") {
      ASSERT_TRUE(watch.Add(canary + "/" + rel));
    }
  }
  ASSERT_TRUE(watch.Add(canary));

  auto log = std::make_shared<FetchCount>();
  auto config = [&](const std::string& dev, const std::string& state, const std::string& sync) {
    Config c;
    c.DeviceID = dev;
    c.DeviceName = "dev-" + dev;
    c.StateDir = state;
    c.Folders.push_back({"f1", "Docs", sync, {}, "", ""});
    c.Settle = 20ms;
    c.Logger = base::Logger(log);
    return c;
  };
  auto a = MustNew(config("a", root / "a/state", aSync));
  auto b = MustNew(config("b", root / "b/state", bSync));
  ASSERT_TRUE(a && b);
  auto runA = std::make_unique<Running>(a);
  auto runB = std::make_unique<Running>(b);
  auto link = std::make_unique<Link>(a, b, "a", "b");

  // Connected: a first file arrives before the race starts.
  WriteFile(aSync + "/ready.txt", "ready");
  ASSERT_TRUE(WaitFor([&] { return ReadText(bSync + "/ready.txt") == "ready"; }));

  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  Swapper swapper(bSync, park, canary);
  std::thread producer([&] { Produce(aSync, stop, made); });
  std::thread swapping([&] { swapper.Run(stop); });
  std::vector<std::string> events;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(RaceSeconds());
  while (std::chrono::steady_clock::now() < until) {
    for (auto& e : watch.Drain()) events.push_back(std::move(e));
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  producer.join();
  swapping.join();
  // What was already on its way lands (or fails) now.
  std::this_thread::sleep_for(500ms);
  link.reset();
  runB.reset();
  runA.reset();
  for (auto& e : watch.Drain()) events.push_back(std::move(e));

  int applied = log->Applied();
  std::printf("disk race: %d swaps in %d s, %d changes made on A, %d files applied on B\n",
              swapper.Iterations(), RaceSeconds(), made.load(), applied);
  EXPECT_TRUE(events.empty()) << "changes outside the folder: " << events.size() << ", first "
                              << events.front();
  EXPECT_EQ(Differences(canaryBefore, Snapshot(canary)), "") << "the canary tree changed";
  std::set<std::string> parentAfter;
  for (const auto& e : fs::directory_iterator(bParent)) {
    parentAfter.insert(e.path().filename().string());
  }
  EXPECT_EQ(parentAfter, parentBefore) << "the folder's parent gained or lost entries";
  // The race was run: many swaps, and files were applied meanwhile.
  EXPECT_GE(swapper.Iterations(), 100 * RaceSeconds());
  EXPECT_GE(applied, 20 * RaceSeconds()) << "last failure: " << log->LastFailure();
}

}  // namespace
}  // namespace veltrane::engine::testing
