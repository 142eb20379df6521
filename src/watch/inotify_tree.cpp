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

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool IsDirEntry(int dirfd, const struct dirent* ent) {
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
    const size_t nameAt = off + sizeof hdr;
    if (hdr.len > len - nameAt) break;
    InotifyEvent ev{hdr.wd, hdr.mask, hdr.cookie, {}};
    ev.Name.assign(data + nameAt, strnlen(data + nameAt, hdr.len));
    out.push_back(std::move(ev));
    off = nameAt + hdr.len;
  }
  return out;
}

void AppendInotifyEvent(std::string& out, const InotifyEvent& ev) {
  struct inotify_event hdr {};
  hdr.wd = ev.Wd;
  hdr.mask = ev.Mask;
  hdr.cookie = ev.Cookie;
  // The kernel pads names with NULs to a multiple of the header's alignment.
  hdr.len = ev.Name.empty() ? 0 : static_cast<uint32_t>((ev.Name.size() + 1 + 15) / 16 * 16);
  out.append(reinterpret_cast<const char*>(&hdr), sizeof hdr);
  out.append(ev.Name);
  out.append(hdr.len - ev.Name.size(), '\0');
}

InotifyTree::InotifyTree(InotifyCalls calls, int fd, std::string root)
    : calls_(std::move(calls)), fd_(fd), root_(std::move(root)) {}

base::Status InotifyTree::Start() {
  starting_ = true;
  startError_ = 0;
  addTree("", false);
  starting_ = false;
  if (startError_ != 0) return base::FailErrno("watch " + root_, startError_);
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
    const int wd = calls_.AddWatch(fd_, full, kEvents | follow);
    if (wd < 0) {
      const int err = errno;
      if (dir.empty()) {
        if (starting_) {
          startError_ = err;
        } else if (!rootLost_) {
          loseRoot();
        }
        return;
      }
      if (err == ENOENT || err == ENOTDIR) continue;  // gone again; its delete event follows
      if (starting_) {
        if (err == EACCES || err == EPERM) continue;  // unreadable, as for the poller
        startError_ = err;                            // typically the watch limit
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
      std::string child = Join(dir, std::string(name));
      if (IsDirEntry(dfd, ent)) todo.push_back(child);
      if (report) paths_.insert(std::move(child));
    }
    closedir(d);
  }
}

void InotifyTree::registerWatch(const std::string& dir, int wd) {
  if (auto w = byWd_.find(wd); w != byWd_.end()) {
    if (w->second == dir) return;
    // The same directory under a new name (its move was not seen): drop the old name.
    if (auto p = byPath_.find(w->second); p != byPath_.end() && p->second == wd) {
      byPath_.erase(p);
    }
  }
  if (auto p = byPath_.find(dir); p != byPath_.end() && p->second != wd) {
    // Another directory took this name; its watch no longer belongs here.
    byWd_.erase(p->second);
    calls_.RmWatch(fd_, p->second);
  }
  byPath_[dir] = wd;
  byWd_[wd] = dir;
}

void InotifyTree::forgetWatch(int wd) {
  auto w = byWd_.find(wd);
  if (w == byWd_.end()) return;
  if (auto p = byPath_.find(w->second); p != byPath_.end() && p->second == wd) byPath_.erase(p);
  byWd_.erase(w);
}

void InotifyTree::forgetTree(const std::string& dir, bool rm, bool report) {
  auto drop = [&](std::map<std::string, int>::iterator it) {
    byWd_.erase(it->second);
    if (rm) calls_.RmWatch(fd_, it->second);
    return byPath_.erase(it);
  };
  if (auto it = byPath_.find(dir); it != byPath_.end()) drop(it);
  // Everything below dir sorts together right after dir + "/".
  const std::string prefix = dir + "/";
  for (auto it = byPath_.lower_bound(prefix);
       it != byPath_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    if (report) paths_.insert(it->first);
    it = drop(it);
  }
}

void InotifyTree::loseRoot() {
  for (const auto& [wd, path] : byWd_) calls_.RmWatch(fd_, wd);
  byWd_.clear();
  byPath_.clear();
  rootLost_ = true;
  rescan_ = true;
}

void InotifyTree::resync() {
  auto old = std::move(byWd_);
  byWd_.clear();
  byPath_.clear();
  addTree("", false);
  // Watches the walk did not meet again belong to directories that are gone or moved out.
  for (const auto& [wd, path] : old) {
    if (!byWd_.contains(wd)) calls_.RmWatch(fd_, wd);
  }
}

void InotifyTree::Retry() {
  if (!rootLost_) return;
  addTree("", false);
  if (byPath_.contains("")) {
    rootLost_ = false;
    rescan_ = true;
  }
}

void InotifyTree::Handle(const InotifyEvent& ev) {
  if (ev.Mask & IN_Q_OVERFLOW) {
    // Events were dropped, directories may have come without a watch.
    rescan_ = true;
    if (!rootLost_) resync();
    return;
  }
  auto w = byWd_.find(ev.Wd);
  if (w == byWd_.end()) return;  // a watch dropped already; its late events say nothing new
  const std::string dir = w->second;

  if (ev.Mask & IN_IGNORED) {
    // The kernel dropped a watch that we still hold: changes below it were missed.
    if (dir.empty()) {
      loseRoot();
      return;
    }
    forgetWatch(ev.Wd);
    rescan_ = true;
    addTree(dir, false);
    return;
  }
  if (ev.Mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    if (dir.empty()) {
      loseRoot();  // the root's path no longer leads to what we watch
    } else if (ev.Mask & IN_DELETE_SELF) {
      forgetWatch(ev.Wd);  // the parent's delete event reports the path
    }
    return;
  }
  if (ev.Name.empty()) return;  // the directory itself; its parent reports it by name

  std::string path = Join(dir, ev.Name);
  paths_.insert(path);
  if (!(ev.Mask & IN_ISDIR)) return;
  if (ev.Mask & (IN_CREATE | IN_MOVED_TO)) {
    addTree(path, true);
  } else if (ev.Mask & IN_MOVED_FROM) {
    forgetTree(path, true, true);  // still watched wherever it went
  } else if (ev.Mask & IN_DELETE) {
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
