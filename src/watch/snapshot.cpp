#include "watch/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veltrane::watch {
namespace {

// Reads the names in the directory open at fd (taking ownership of fd), sorted in
// byte order. A read error keeps the names read so far and reports errno.
int ReadNames(int fd, std::vector<std::string>& names) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return err;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

class Walker {
 public:
  Walker(const std::string& root, const base::Ctx& ctx) : root_(root), ctx_(ctx) {}

  base::Status Run(Snapshot& out) {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::FailErrno(root_, errno);
    std::vector<std::string> names;
    if (int err = ReadNames(fd, names); err != 0) return base::FailErrno(root_, err);
    return walkNames("", names, out);
  }

 private:
  base::Status walkNames(const std::string& dir, const std::vector<std::string>& names,
                         Snapshot& out) {
    if (ctx_ && ctx_->Done()) return base::Fail(ctx_->Err());
    for (const auto& name : names) {
      std::string rel = Join(dir, name);
      std::string full = root_ + "/" + rel;
      struct stat st;
      if (lstat(full.c_str(), &st) != 0) continue;  // vanished or unreadable: passed over
      if (!S_ISDIR(st.st_mode)) {
        out[rel] = Seen{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, false};
        continue;
      }
      out[rel] = Seen{0, 0, 0, true};
      // O_NOFOLLOW: the entry may have been swapped for a link since lstat.
      int fd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // cannot be listed: its contents are passed over
      std::vector<std::string> children;
      ReadNames(fd, children);  // a failing read keeps what it got
      if (auto st2 = walkNames(rel, children, out); !st2) return base::Fail(st2.error());
    }
    return base::Ok();
  }

  const std::string& root_;
  const base::Ctx& ctx_;
};

}  // namespace

base::Result<Snapshot> TakeSnapshot(const std::string& root, const base::Ctx& ctx) {
  Snapshot snap;
  if (auto st = Walker(root, ctx).Run(snap); !st) return base::Fail(st.error());
  return snap;
}

std::vector<std::string> Changed(const Snapshot& before, const Snapshot& now) {
  std::vector<std::string> out;
  auto a = before.begin();
  auto b = now.begin();
  while (a != before.end() || b != now.end()) {
    if (b == now.end() || (a != before.end() && a->first < b->first)) {
      out.push_back(a->first);  // gone
      ++a;
    } else if (a == before.end() || b->first < a->first) {
      out.push_back(b->first);  // new
      ++b;
    } else {
      if (!(a->second == b->second)) out.push_back(b->first);
      ++a;
      ++b;
    }
  }
  return out;
}

}  // namespace veltrane::watch
