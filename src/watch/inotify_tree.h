// InotifyTree: the inotify watches of one folder tree, and how its events become
// changed paths (Linux only).
//
// The tree keeps one watch per directory, added as directories appear (with their
// existing contents reported, since files may be created before the watch is in
// place) and dropped as they go. Events are turned into paths relative to the root;
// lost events (queue overflow, a lost or failed watch) set the rescan flag and
// re-walk the tree. Not thread-safe: one reader thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "watch/batch.h"

namespace veltrane::watch {

// The system calls the tree uses, replaceable in tests. Each returns what the
// system call returns and leaves errno set on failure.
struct InotifyCalls {
  std::function<int()> Init;
  std::function<int(int fd, const std::string& path, uint32_t mask)> AddWatch;
  std::function<int(int fd, int wd)> RmWatch;
};

// inotify_init1(IN_NONBLOCK | IN_CLOEXEC), inotify_add_watch, inotify_rm_watch.
InotifyCalls SystemInotifyCalls();

// One event as the kernel reports it.
struct InotifyEvent {
  int Wd = -1;
  uint32_t Mask = 0;
  uint32_t Cookie = 0;
  std::string Name;
};

// Splits what read() returned from an inotify descriptor into events; a truncated
// tail is dropped.
std::vector<InotifyEvent> ParseInotifyEvents(const char* data, size_t len);

// Appends an event in the kernel's layout (for tests that feed a descriptor).
void AppendInotifyEvent(std::string& out, const InotifyEvent& ev);

class InotifyTree {
 public:
  // Watches go to the inotify descriptor fd (owned by the caller).
  InotifyTree(InotifyCalls calls, int fd, std::string root);

  // Watches root and every directory below it, reporting nothing. Fails when the
  // root cannot be watched or a watch fails for a reason other than the directory
  // vanishing or being unreadable (typically the watch limit).
  base::Status Start();

  // Applies one event.
  void Handle(const InotifyEvent& ev);

  // True after the root's own watch was lost (deleted, moved, unmounted); Retry
  // then tries to watch it again.
  bool RootLost() const { return rootLost_; }
  // Tries to watch the lost root and its tree again; on success the rescan flag is
  // set, since anything may have changed meanwhile.
  void Retry();

  // The collected paths (sorted) and rescan flag; clears them.
  Batch Take();
  // Directories being watched.
  size_t Watches() const { return byPath_.size(); }

 private:
  // Watches dir and the directories below it; with report, lists what is there.
  void addTree(const std::string& dir, bool report);
  // Walks the whole tree again, adding missing watches and removing stale ones.
  void resync();
  void loseRoot();
  void registerWatch(const std::string& dir, int wd);
  void forgetWatch(int wd);
  // Drops the watches of dir and below; rm: remove them from the kernel too.
  void forgetTree(const std::string& dir, bool rm, bool report);

  InotifyCalls calls_;
  const int fd_;
  const std::string root_;
  std::map<std::string, int> byPath_;  // "" is the root
  std::unordered_map<int, std::string> byWd_;
  std::set<std::string> paths_;
  bool rescan_ = false;
  bool rootLost_ = false;
  int startError_ = 0;  // first hard failure while starting
  bool starting_ = false;
};

}  // namespace veltrane::watch
