#include "watch/inotify_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::watch {
namespace {

// Everything that can change a name, a size or a modification time. IN_ACCESS is
// left out (reads), IN_ATTRIB kept (mtime set by touch; the scanner filters).
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_EXCL_UNLINK | IN_ONLYDIR;

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool isDirEntry(int dirfd, const struct dirent* ent) {
  if (ent->d_type == DT_DIR) return true;
  if (ent->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

InotifyCalls SystemInotifyCalls() {
  return InotifyCalls{
      [] { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); },
      [](int fd, const std::string& path, uint32_t mask) {
        return inotify_add_watch(fd, path.c_str(), mask);
      },
      [](int fd, int wd) { return inotify_rm_watch(fd, wd); },
  };
}

std::vector<InotifyEvent> ParseInotifyEvents(const char* data, size_t len) {
  std::vector<InotifyEvent> out;
  size_t off = 0;
  while (off + sizeof(struct inotify_event) <= len) {
    struct inotify_event hdr;
    std::memcpy(&hdr, data + off, sizeof hdr);
    const size_t name_at = off + sizeof hdr;
    if (hdr.len > len - name_at) break;
    InotifyEvent ev{hdr.wd, hdr.mask, hdr.cookie, {}};
    ev.name.assign(data + name_at, strnlen(data + name_at, hdr.len));
    out.push_back(std::move(ev));
    off = name_at + hdr.len;
  }
  return out;
}

void AppendInotifyEvent(std::string& out, const InotifyEvent& ev) {
  struct inotify_event hdr {};
  hdr.wd = ev.wd;
  hdr.mask = ev.mask;
  hdr.cookie = ev.cookie;
  // The kernel pads names with NULs to a multiple of the header's alignment.
  hdr.len = ev.name.empty() ? 0 : static_cast<uint32_t>((ev.name.size() + 1 + 15) / 16 * 16);
  out.append(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  out.append(ev.name);
  out.append(hdr.len - ev.name.size(), '\0');
}

InotifyTree::InotifyTree(InotifyCalls calls, int fd, std::string root)
    : calls_(std::move(calls)), fd_(fd), root_(std::move(root)) {}

base::Status InotifyTree::Start() {
  starting_ = true;
  start_error_ = 0;
  addTree("", false);
  starting_ = false;
  if (start_error_ != 0) return base::FailErrno("watch " + root_, start_error_);
  return base::Ok();
}

void InotifyTree::addTree(const std::string& top, bool report) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    const std::string full = dir.empty() ? root_ : root_ + "/" + dir;
    // The root may be a link to the folder; links below it are never followed.
    const uint32_t follow = dir.empty() ? 0 : IN_DONT_FOLLOW;
    const int wd = calls_.add_watch(fd_, full, kEvents | follow);
    if (wd < 0) {
      const int err = errno;
      if (dir.empty()) {
        if (starting_) {
          start_error_ = err;
        } else if (!root_lost_) {
          loseRoot();
        }
        return;
      }
      if (err == ENOENT || err == ENOTDIR) continue;  // gone again; its delete event follows
      if (starting_) {
        if (err == EACCES || err == EPERM) continue;  // unreadable, as for the poller
        start_error_ = err;                           // typically the watch limit
        return;
      }
      rescan_ = true;  // an existing directory without a watch: its changes would be missed
      continue;
    }
    registerWatch(dir, wd);

    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.empty() ? 0 : O_NOFOLLOW);
    const int dfd = open(full.c_str(), flags);
    if (dfd < 0) continue;
    DIR* d = fdopendir(dfd);
    if (d == nullptr) {
      close(dfd);
      continue;
    }
    while (struct dirent* ent = readdir(d)) {
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      std::string child = join(dir, std::string(name));
      if (isDirEntry(dfd, ent)) todo.push_back(child);
      if (report) paths_.insert(std::move(child));
    }
    closedir(d);
  }
}

void InotifyTree::registerWatch(const std::string& dir, int wd) {
  if (auto w = by_wd_.find(wd); w != by_wd_.end()) {
    if (w->second == dir) return;
    // The same directory under a new name (its move was not seen): drop the old name.
    if (auto p = by_path_.find(w->second); p != by_path_.end() && p->second == wd) {
      by_path_.erase(p);
    }
  }
  if (auto p = by_path_.find(dir); p != by_path_.end() && p->second != wd) {
    // Another directory took this name; its watch no longer belongs here.
    by_wd_.erase(p->second);
    calls_.rm_watch(fd_, p->second);
  }
  by_path_[dir] = wd;
  by_wd_[wd] = dir;
}

void InotifyTree::forgetWatch(int wd) {
  auto w = by_wd_.find(wd);
  if (w == by_wd_.end()) return;
  if (auto p = by_path_.find(w->second); p != by_path_.end() && p->second == wd) by_path_.erase(p);
  by_wd_.erase(w);
}

void InotifyTree::forgetTree(const std::string& dir, bool rm, bool report) {
  auto drop = [&](std::map<std::string, int>::iterator it) {
    by_wd_.erase(it->second);
    if (rm) calls_.rm_watch(fd_, it->second);
    return by_path_.erase(it);
  };
  if (auto it = by_path_.find(dir); it != by_path_.end()) drop(it);
  // Everything below dir sorts together right after dir + "/".
  const std::string prefix = dir + "/";
  for (auto it = by_path_.lower_bound(prefix);
       it != by_path_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    if (report) paths_.insert(it->first);
    it = drop(it);
  }
}

void InotifyTree::loseRoot() {
  for (const auto& [wd, path] : by_wd_) calls_.rm_watch(fd_, wd);
  by_wd_.clear();
  by_path_.clear();
  root_lost_ = true;
  rescan_ = true;
}

void InotifyTree::resync() {
  auto old = std::move(by_wd_);
  by_wd_.clear();
  by_path_.clear();
  addTree("", false);
  // Watches the walk did not meet again belong to directories that are gone or moved out.
  for (const auto& [wd, path] : old) {
    if (!by_wd_.contains(wd)) calls_.rm_watch(fd_, wd);
  }
}

void InotifyTree::Retry() {
  if (!root_lost_) return;
  addTree("", false);
  if (by_path_.contains("")) {
    root_lost_ = false;
    rescan_ = true;
  }
}

void InotifyTree::Handle(const InotifyEvent& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    // Events were dropped, directories may have come without a watch.
    rescan_ = true;
    if (!root_lost_) resync();
    return;
  }
  auto w = by_wd_.find(ev.wd);
  if (w == by_wd_.end()) return;  // a watch dropped already; its late events say nothing new
  const std::string dir = w->second;

  if (ev.mask & IN_IGNORED) {
    // The kernel dropped a watch that we still hold: changes below it were missed.
    if (dir.empty()) {
      loseRoot();
      return;
    }
    forgetWatch(ev.wd);
    rescan_ = true;
    addTree(dir, false);
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    if (dir.empty()) {
      loseRoot();  // the root's path no longer leads to what we watch
    } else if (ev.mask & IN_DELETE_SELF) {
      forgetWatch(ev.wd);  // the parent's delete event reports the path
    }
    return;
  }
  if (ev.name.empty()) return;  // the directory itself; its parent reports it by name

  std::string path = join(dir, ev.name);
  paths_.insert(path);
  if (!(ev.mask & IN_ISDIR)) return;
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
    addTree(path, true);
  } else if (ev.mask & IN_MOVED_FROM) {
    forgetTree(path, true, true);  // still watched wherever it went
  } else if (ev.mask & IN_DELETE) {
    forgetTree(path, false, true);
  }
}

Batch InotifyTree::Take() {
  Batch b{std::vector<std::string>(paths_.begin(), paths_.end()), rescan_};
  paths_.clear();
  rescan_ = false;
  return b;
}

}  // namespace veltrane::watch
