#include "engine/trash.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/safe_fs.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

std::string TrashStamp(int64_t unixMs) {
  time_t t = static_cast<time_t>(unixMs / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::optional<int64_t> ParseTrashStamp(std::string_view name) {
  if (name.size() != 15 || name[8] != '-') return std::nullopt;
  for (size_t i = 0; i < name.size(); i++) {
    if (i != 8 && (name[i] < '0' || name[i] > '9')) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (name[i] - '0');
    return v;
  };
  struct tm tm {};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  tm.tm_isdst = -1;  // the stamp is local time, summer time or not
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

Trash::Trash(std::string stateDir, base::Logger log)
    : stateDir_(std::move(stateDir)), log_(std::move(log)) {}

std::string Trash::recordPath(const std::string& id) const {
  return base::JoinPath(stateDir_, "trash-" + id + ".json");
}

void Trash::AddFolder(const std::string& id, const std::string& root) {
  Folder f{root, {}};
  auto text = base::ReadFile(recordPath(id));
  if (text) {
    auto j = base::ParseJson(*text);
    base::Status st = j ? base::ExpectObject(*j, "trash record") : base::Fail(j.error());
    if (st) {
      auto files = j->find("files");
      if (files != j->end() && files->is_array()) {
        for (const auto& obj : *files) {
          if (!obj.is_object()) continue;
          std::string path;
          Item it;
          if (base::ReadField(obj, "path", path) && base::ReadField(obj, "root", it.Root) &&
              base::ReadField(obj, "size", it.Size) && base::ReadField(obj, "mtime", it.Mtime) &&
              path.starts_with(std::string(kTrashDir) + "/") && !it.Root.empty()) {
            f.Items[path] = std::move(it);
          }
        }
      }
    } else {
      log_.Warn("the trash record is unreadable; its files are not reused",
                {{"folder", id}, {"err", st.error()}});
    }
  } else if (!text.error().Is(base::ErrorKind::kNotFound)) {
    log_.Warn("the trash record is unreadable; its files are not reused",
              {{"folder", id}, {"err", text.error()}});
  }
  base::MutexLock lock(mu_);
  if (auto old = folders_.find(id); old != folders_.end()) {
    for (const auto& [path, item] : old->second.Items) forgetLocked(id, path);
  }
  for (const auto& [path, item] : f.Items) byRoot_.emplace(item.Root, std::pair{id, path});
  folders_[id] = std::move(f);
}

void Trash::forgetLocked(const std::string& id, const std::string& path) {
  auto f = folders_.find(id);
  if (f == folders_.end()) return;
  auto it = f->second.Items.find(path);
  if (it == f->second.Items.end()) return;
  auto [lo, hi] = byRoot_.equal_range(it->second.Root);
  for (auto r = lo; r != hi; ++r) {
    if (r->second.first == id && r->second.second == path) {
      byRoot_.erase(r);
      break;
    }
  }
  f->second.Items.erase(it);
  dirty_.insert(id);
}

bool Trash::unchanged(const std::string& root, const std::string& path, const Item& item) {
  auto st = base::StatBeneath(root, path);
  return st && st->Exists && st->Regular && st->Size == item.Size && st->Mtime == item.Mtime;
}

base::Status Trash::Discard(const std::string& id, const index::Record& rec,
                            const std::function<bool()>& heldElsewhere) {
  base::MutexLock lock(mu_);
  auto f = folders_.find(id);
  if (f == folders_.end()) return base::Fail("the folder has no trash here");
  const std::string& root = f->second.Root;
  // The same content at another path loses nothing when this copy goes; kept, it
  // would be a second copy of a file that merely moved.
  if (heldElsewhere && heldElsewhere()) return base::RemoveBeneath(root, rec.Path);
  auto dest = base::JoinPath(base::JoinPath(kTrashDir, TrashStamp(base::NowMillis())), rec.Path);
  if (auto st = base::MoveBeneath(root, rec.Path, dest); !st) return st;
  forgetLocked(id, dest);  // a file moved in before within the same second
  f->second.Items[dest] = Item{rec.Root, rec.Size, rec.LocalMtime};
  byRoot_.emplace(rec.Root, std::pair{id, dest});
  dirty_.insert(id);
  cv_.NotifyAll();
  return base::Ok();
}

std::optional<std::string> Trash::TakeOut(const std::string& id, const std::string& root,
                                          int64_t size, const std::string& to) {
  base::MutexLock lock(mu_);
  auto f = folders_.find(id);
  if (f == folders_.end()) return std::nullopt;
  auto [lo, hi] = byRoot_.equal_range(root);
  std::vector<std::string> candidates;
  for (auto r = lo; r != hi; ++r) {
    if (r->second.first == id) candidates.push_back(r->second.second);
  }
  for (const auto& path : candidates) {
    const Item& item = f->second.Items.at(path);
    if (item.Size != size || !unchanged(f->second.Root, path, item)) continue;
    if (!base::RenameBeneath(f->second.Root, path, to)) continue;
    forgetLocked(id, path);
    base::RemoveEmptyParents(f->second.Root, base::DirName(path));
    cv_.NotifyAll();
    return path;
  }
  return std::nullopt;
}

void Trash::PutBack(const std::string& id, const std::string& from, const std::string& back,
                    const std::string& root) {
  base::MutexLock lock(mu_);
  auto f = folders_.find(id);
  if (f == folders_.end()) return;
  if (!base::RenameBeneath(f->second.Root, from, back, false) || root.empty()) return;
  auto st = base::StatBeneath(f->second.Root, back);
  if (!st || !st->Exists || !st->Regular) return;
  forgetLocked(id, back);
  f->second.Items[back] = Item{root, st->Size, st->Mtime};
  byRoot_.emplace(root, std::pair{id, back});
  dirty_.insert(id);
  cv_.NotifyAll();
}

std::optional<std::pair<std::string, std::string>> Trash::Find(const std::string& root,
                                                               int64_t size) const {
  base::MutexLock lock(mu_);
  auto [lo, hi] = byRoot_.equal_range(root);
  for (auto r = lo; r != hi; ++r) {
    const Folder& f = folders_.at(r->second.first);
    const Item& item = f.Items.at(r->second.second);
    if (item.Size == size && unchanged(f.Root, r->second.second, item)) {
      return std::pair{f.Root, r->second.second};
    }
  }
  return std::nullopt;
}

void Trash::Drop(const std::string& root) {
  base::MutexLock lock(mu_);
  auto [lo, hi] = byRoot_.equal_range(root);
  std::vector<std::pair<std::string, std::string>> found;
  for (auto r = lo; r != hi; ++r) found.push_back(r->second);
  for (const auto& [id, path] : found) {
    Folder& f = folders_.at(id);
    // Only the file recorded: one changed since (a user's edit in the trash) stays.
    if (unchanged(f.Root, path, f.Items.at(path)) && base::RemoveBeneath(f.Root, path)) {
      base::RemoveEmptyParents(f.Root, base::DirName(path));
    }
    forgetLocked(id, path);
  }
  if (!found.empty()) cv_.NotifyAll();
}

void Trash::Expire(int64_t nowMs, int days) {
  const int64_t cutoff = nowMs - static_cast<int64_t>(days) * 86400 * 1000;
  std::vector<std::pair<std::string, std::string>> folders;
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, f] : folders_) folders.emplace_back(id, f.Root);
  }
  for (const auto& [id, root] : folders) {
    auto names = base::ListBeneath(root, kTrashDir);
    if (!names) continue;  // no trash (or none readable) in this folder
    for (const auto& name : *names) {
      auto at = ParseTrashStamp(name);
      if (!at || *at >= cutoff) continue;
      const std::string dir = base::JoinPath(kTrashDir, name);
      {
        // Its records go first, so that nothing takes a file from it meanwhile.
        base::MutexLock lock(mu_);
        auto& items = folders_.at(id).Items;
        std::vector<std::string> gone;
        for (auto it = items.lower_bound(dir + "/");
             it != items.end() && it->first.starts_with(dir + "/"); ++it) {
          gone.push_back(it->first);
        }
        for (const auto& p : gone) forgetLocked(id, p);
      }
      if (auto st = base::RemoveTreeBeneath(root, dir); !st) {
        log_.Warn("emptying the trash failed", {{"folder", id}, {"err", st.error()}});
      } else {
        log_.Info("emptied the trash of files kept long enough", {{"folder", id}, {"from", name}});
      }
    }
    if (auto left = base::ListBeneath(root, kTrashDir); left && left->empty()) {
      base::RemoveEmptyParents(root, kTrashDir);
    }
    // Records whose file went another way (emptied by hand, edited there), looked
    // at without the lock: a record taken meanwhile is simply gone already.
    std::vector<std::pair<std::string, Item>> items;
    {
      base::MutexLock lock(mu_);
      for (const auto& [path, item] : folders_.at(id).Items) items.emplace_back(path, item);
    }
    std::erase_if(items, [&](const auto& p) { return unchanged(root, p.first, p.second); });
    base::MutexLock lock(mu_);
    auto& now = folders_.at(id).Items;
    for (const auto& [path, item] : items) {
      auto it = now.find(path);
      // Still the record looked at: one made again at the path since stays.
      if (it != now.end() && it->second.Root == item.Root && it->second.Mtime == item.Mtime) {
        forgetLocked(id, path);
      }
    }
  }
}

void Trash::Save() {
  base::MutexLock save(saveMu_);
  std::vector<std::pair<std::string, std::string>> out;
  {
    base::MutexLock lock(mu_);
    for (const auto& id : dirty_) {
      auto f = folders_.find(id);
      if (f == folders_.end()) continue;
      std::string text = "{\"files\":[";
      bool first = true;
      for (const auto& [path, item] : f->second.Items) {
        if (!first) text += ",\n";
        first = false;
        text += "{\"path\":" + base::JsonQuote(path) + ",\"root\":" + base::JsonQuote(item.Root) +
                ",\"size\":" + std::to_string(item.Size) +
                ",\"mtime\":" + std::to_string(item.Mtime) + "}";
      }
      text += "]}\n";
      out.emplace_back(id, std::move(text));
    }
    dirty_.clear();
  }
  if (out.empty()) return;
  // A record not written only costs a later download: the next change writes it.
  if (auto st = base::MkdirAll(stateDir_); !st) {
    log_.Warn("saving the trash record failed", {{"err", st.error()}});
    return;
  }
  for (const auto& [id, text] : out) {
    if (auto st = base::WriteFileAtomic(recordPath(id), text, 0600); !st) {
      log_.Warn("saving the trash record failed", {{"folder", id}, {"err", st.error()}});
    }
  }
}

void Trash::Run(const base::Ctx& ctx, int days) {
  auto reg = ctx->OnCancel([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  auto next = base::Clock::now();
  base::MutexLock lock(mu_);
  while (!ctx->Done()) {
    if (base::Clock::now() >= next) {
      lock.Unlock();
      Expire(base::NowMillis(), days);
      lock.Lock();
      next = base::Clock::now() + kCheckEvery;
      continue;
    }
    if (!dirty_.empty()) {
      // Changes within the next second are written together.
      lock.Unlock();
      ctx->Sleep(1s);
      Save();
      lock.Lock();
      continue;
    }
    cv_.WaitUntil(mu_, next);
  }
  lock.Unlock();
  Save();
}

}  // namespace veltrane::engine
