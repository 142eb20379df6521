// Folder's steps for the scanner: the index side of a scan (see folder.h).
#include "index/folder.h"
#include "index/version.h"

namespace veltrane::index {

Folder::ScanLook Folder::LookAtFile(std::string_view path, int64_t size, int64_t mtime,
                                    uint32_t mode, const ScanStamp& at,
                                    std::shared_ptr<const pcp::FileHash>& early) {
  std::lock_guard lock(mu_);
  if (only_ && !only_->contains(path)) return ScanLook::kSkip;
  const auto* r = liveLocked(path);
  if (r && r->Size == size && r->LocalMtime == mtime) {
    auto it = observed_.find(path);
    if (it != observed_.end()) observed_.erase(it);
    if (r->Mode == mode) return ScanLook::kUnchanged;
    // A record from before modes were kept learns the file's here; other devices
    // hear of it with the file's next change.
    if (r->Mode == 0) {
      records_.find(path)->second.Mode = static_cast<uint16_t>(mode);
      unsaved_.emplace(path);
      return ScanLook::kUnchanged;
    }
    return ScanLook::kMode;
  }
  const bool settled = settledLocked(path, size, mtime, at.Now, at.Settle);
  auto it = observed_.find(path);
  if (it == observed_.end()) return settled ? ScanLook::kHash : ScanLook::kUnsettled;
  if (!settled) {
    early = it->second.Early;  // already read, for a look of the same size and time
    return ScanLook::kUnsettled;
  }
  early = std::move(it->second.Early);
  return ScanLook::kHash;
}

void Folder::KeepEarlyHash(std::string_view path, int64_t size, int64_t mtime, pcp::FileHash h) {
  std::lock_guard lock(mu_);
  auto it = observed_.find(path);
  if (it != observed_.end() && it->second.Size == size && it->second.Mtime == mtime) {
    it->second.Early = std::make_shared<const pcp::FileHash>(std::move(h));
  }
}

void Folder::ForgetObservation(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = observed_.find(path);
  if (it != observed_.end()) observed_.erase(it);
}

Folder::ScanStep Folder::StoreScanned(const std::string& path, int64_t size, int64_t mtime,
                                      uint32_t mode, const pcp::FileHash& h, const ScanStamp& at) {
  std::lock_guard lock(mu_);
  auto obs = observed_.find(path);
  if (obs != observed_.end()) observed_.erase(obs);
  auto it = records_.find(path);
  if (it != records_.end() && !it->second.Deleted && it->second.Root() == h.Root &&
      (it->second.Mode == mode || it->second.Mode == 0)) {
    // Same content with a new time: other devices need not hear of it.
    it->second.LocalMtime = mtime;
    it->second.Mode = static_cast<uint16_t>(mode);
    unsaved_.insert(path);
    return {};
  }
  Entry e;
  e.Path = path;
  e.Size = size;
  e.Mtime = mtime;
  e.Root = h.Root;
  e.PieceSize = h.PieceSize;
  e.Mode = mode;
  const Version* old = it != records_.end() ? it->second.Version : nullptr;
  auto v = bumpLocked(old, at.DeviceID);
  if (!v) return {};  // a counter at its limit: the change cannot be ordered after it
  e.Version = std::move(*v);
  e.By = at.DeviceName;
  return {.Stored = putLocked(e, mtime)};
}

Folder::ScanStep Folder::StoreScannedMode(const std::string& path, uint32_t mode,
                                          const ScanStamp& at) {
  std::lock_guard lock(mu_);
  auto it = records_.find(path);
  if (it == records_.end() || it->second.Deleted) return {};
  Record r = recordLocked(it);
  const int64_t localMtime = r.LocalMtime;
  Entry e = std::move(static_cast<Entry&>(r));
  auto v = Bump(e.Version, at.DeviceID);
  if (!v) return {};
  e.Version = std::move(*v);
  e.Mode = mode;
  e.By = at.DeviceName;
  return {.Stored = putLocked(e, localMtime)};
}

Folder::ScanStep Folder::StoreGone(std::string_view path, const ScanStamp& at) {
  std::lock_guard lock(mu_);
  auto busy = busy_.find(path);
  if (busy != busy_.end() && busy->second > 0) return {};
  if (!settledLocked(path, -1, -1, at.Now, at.Settle))
    return {.Stored = std::nullopt, .Unsettled = true};
  auto obs = observed_.find(path);
  if (obs != observed_.end()) observed_.erase(obs);
  const auto* r = liveLocked(path);
  if (!r || sendOnly_) return {};
  Entry e;
  e.Path = std::string(path);
  e.Deleted = true;
  auto v = bumpLocked(r->Version, at.DeviceID);
  if (!v) return {};
  e.Version = std::move(*v);
  e.By = at.DeviceName;
  return {.Stored = putLocked(e, 0)};
}

bool Folder::IsLive(std::string_view path) const {
  std::lock_guard lock(mu_);
  return liveLocked(path) != nullptr;
}

std::vector<std::string> Folder::LiveAtOrBelow(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (liveLocked(path)) out.push_back(path);
  std::string prefix = path + "/";
  for (auto it = records_.lower_bound(prefix);
       it != records_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    if (!it->second.Deleted) out.emplace_back(it->first);
  }
  return out;
}

std::vector<std::string> Folder::LiveNotIn(const std::vector<std::string_view>& seen) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto s = seen.begin();
  for (const auto& [path, rec] : records_) {
    while (s != seen.end() && *s < path) ++s;
    if (s != seen.end() && *s == path) continue;
    if (!rec.Deleted) out.emplace_back(path);
  }
  return out;
}

}  // namespace veltrane::index
