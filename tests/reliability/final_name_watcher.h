// FinalNameWatcher: checks every file of a receiving folder the moment it appears
// under its final name. The folder may not exist yet: the watcher waits for it
// under its parent, then watches it and every directory made in it with inotify.
// A name that is created, moved in or closed after writing is read at once and
// compared with the contents that name may hold (its size and SHA-256); any other
// content, a name that is not expected at all, or lost events are failures. Part
// files and the engine's reserved names are not final names and are left out.
//
// Thread-safety: every public method may be called from any thread; one thread of
// the watcher's own reads the events and checks the files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "folder_sums.h"
#include "index/path.h"

namespace veltrane::reliability {

class FinalNameWatcher {
 public:
  // Watches parent/folder; expected gives each relative path its one content.
  FinalNameWatcher(std::string parent, std::string folder, const Sums& expected)
      : parent_(std::move(parent)), folder_(std::move(folder)) {
    for (const auto& [rel, s] : expected) accepted_[rel].push_back(s);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0) {
      fail(std::string("inotify: ") + std::strerror(errno));
      return;
    }
    int wd = ::inotify_add_watch(fd_, parent_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) fail("watch " + parent_ + ": " + std::strerror(errno));
    // The folder may already be there; its files are checked as found.
    std::error_code ec;
    if (std::filesystem::is_directory(parent_ + "/" + folder_, ec)) addTree("");
    thread_ = std::thread([this] { run(); });
  }
  ~FinalNameWatcher() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  FinalNameWatcher(const FinalNameWatcher&) = delete;
  FinalNameWatcher& operator=(const FinalNameWatcher&) = delete;

  // One more content that rel may hold (a newer version on its way).
  void Expect(const std::string& rel, const FileSum& s) {
    std::lock_guard lock(mu_);
    accepted_[rel].push_back(s);
  }
  // Ends the watch thread after the events already queued are checked.
  void Stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  std::vector<std::string> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  // Paths seen complete under their final name, and their bytes (each path once).
  size_t Verified() const {
    std::lock_guard lock(mu_);
    return verified_.size();
  }
  int64_t VerifiedBytes() const {
    std::lock_guard lock(mu_);
    return verifiedBytes_;
  }
  // The content rel was last seen with, if it was seen complete.
  std::optional<FileSum> Seen(const std::string& rel) const {
    std::lock_guard lock(mu_);
    auto it = verified_.find(rel);
    if (it == verified_.end()) return std::nullopt;
    return it->second;
  }
  // Files read, and names that were gone before they could be read.
  size_t Checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  size_t Vanished() const {
    std::lock_guard lock(mu_);
    return vanished_;
  }
  // Events on final names by kind: moved in (as a finished download is), created,
  // and closed after writing (neither of which a download should do there).
  struct Events {
    size_t MovedIn = 0, Created = 0, Written = 0;
  };
  Events EventCounts() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  static constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;

  static bool finalName(const std::string& name) {
    return !name.starts_with(index::kReservedPrefix) && !name.ends_with(index::kPartSuffix);
  }
  std::string full(const std::string& rel) const {
    return parent_ + "/" + folder_ + (rel.empty() ? "" : "/" + rel);
  }
  void fail(std::string what) {
    std::lock_guard lock(mu_);
    if (failures_.size() < 50) failures_.push_back(std::move(what));
  }

  // Watches a directory of the folder ("" for the folder itself), then checks what
  // it already holds: entries made before the watch took hold send no event.
  void addTree(const std::string& rel) {
    int wd = ::inotify_add_watch(fd_, full(rel).c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) {
      if (errno != ENOENT) fail("watch " + full(rel) + ": " + std::strerror(errno));
      return;
    }
    dirs_[wd] = rel;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(full(rel), ec)) {
      std::string name = e.path().filename().string();
      if (!finalName(name)) continue;
      std::string sub = rel.empty() ? name : rel + "/" + name;
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        addTree(sub);
      } else {
        check(sub);
      }
    }
  }

  void check(const std::string& rel) {
    int fd = ::open(full(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (errno == ENOENT) {
        vanished_++;
      } else if (failures_.size() < 50) {
        failures_.push_back(rel + ": " + std::strerror(errno) + " under its final name");
      }
      return;
    }
    struct stat st {};
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return;
    }
    auto sum = S_ISREG(st.st_mode) ? SumFd(fd) : std::nullopt;
    ::close(fd);
    std::lock_guard lock(mu_);
    checks_++;
    auto it = accepted_.find(rel);
    bool ok = false;
    if (sum && it != accepted_.end()) {
      for (const auto& s : it->second) ok = ok || s == *sum;
    }
    if (ok) {
      auto [at, fresh] = verified_.insert_or_assign(rel, *sum);
      if (fresh) verifiedBytes_ += sum->Size;
      return;
    }
    if (failures_.size() >= 50) return;
    if (it == accepted_.end()) {
      failures_.push_back(rel + ": a name that no sent file has appeared in the folder");
    } else {
      failures_.push_back(
          rel + ": appeared under its final name with " +
          (sum ? std::to_string(sum->Size) + " bytes (sha256 " + sum->Sha.substr(0, 12) + ")"
               : std::string("unreadable content")) +
          ", not the " + std::to_string(it->second.back().Size) + " bytes sent");
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (fds[1].revents & POLLIN) return;  // stopped, and nothing is left to read
        continue;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          fail("the inotify queue overflowed: some files went unchecked");
          continue;
        }
        std::string name = ev->len ? ev->name : "";
        auto dir = dirs_.find(ev->wd);
        if (dir == dirs_.end()) {
          // The parent: only the folder's own arrival matters there.
          if (name == folder_ && (ev->mask & IN_ISDIR)) addTree("");
          continue;
        }
        if (name.empty() || !finalName(name)) continue;
        std::string rel = dir->second.empty() ? name : dir->second + "/" + name;
        if (ev->mask & IN_ISDIR) {
          addTree(rel);
          continue;
        }
        {
          std::lock_guard lock(mu_);
          if (ev->mask & IN_MOVED_TO) events_.MovedIn++;
          if (ev->mask & IN_CREATE) events_.Created++;
          if (ev->mask & IN_CLOSE_WRITE) events_.Written++;
        }
        check(rel);
      }
    }
  }

  const std::string parent_, folder_;
  int fd_ = -1, stop_ = -1;
  std::map<int, std::string> dirs_;  // watch descriptor -> directory (watch thread only)
  std::thread thread_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::vector<FileSum>> accepted_;
  std::map<std::string, FileSum> verified_;
  int64_t verifiedBytes_ = 0;
  std::vector<std::string> failures_;
  size_t checks_ = 0, vanished_ = 0;
  Events events_;
};

}  // namespace veltrane::reliability
