#include "engine/transfers.h"

#include <chrono>

#include "base/timer.h"
#include "index/version.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

Transfers::Transfers(Hooks hooks) : hooks_(std::move(hooks)) {}

Transfers::~Transfers() = default;

std::string Transfers::key(std::string_view folder_id, std::string_view path) {
  std::string k(folder_id);
  k.push_back('\0');
  k.append(path);
  return k;
}

void Transfers::Want(const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  queue(folder, false, entry);
}

void Transfers::WantBusy(const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  queue(folder, true, entry);
}

void Transfers::queue(const std::shared_ptr<FolderState>& folder, bool busy,
                      const index::Entry& entry) {
  if (!entry.Deleted && hooks_.shell) {
    hooks_.shell->Coming(folder->cfg, folder->Full(entry.Path), entry.Size, entry.Mtime);
  }
  {
    std::lock_guard lock(mu_);
    auto k = key(folder->cfg.ID, entry.Path);
    auto it = jobs_.find(k);
    if (it == jobs_.end()) {
      jobs_.emplace(k, Job{folder, entry, busy, {}});
    } else {
      Job& j = it->second;
      if (busy && j.busy) folder->index->SetBusy(entry.Path, false);
      j.entry = entry;
      j.busy = busy || j.busy;
      j.next = {};
    }
  }
  Kick();
}

void Transfers::Kick() {
  {
    std::lock_guard lock(mu_);
    kicks_++;
  }
  wake_.Notify();
}

bool Transfers::Wanted(std::string_view folder_id, std::string_view path) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(key(folder_id, path));
}

std::optional<index::Entry> Transfers::Queued(std::string_view folder_id,
                                              std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(key(folder_id, path));
  if (it == jobs_.end()) return std::nullopt;
  return it->second.entry;
}

std::map<std::string, std::vector<std::string>> Transfers::Pending() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, j] : jobs_) out[j.folder->cfg.ID].push_back(j.entry.Path);
  return out;
}

void Transfers::Run(const base::Ctx& ctx) {
  base::TaskGroup tasks;
  const auto tick = 2s;
  auto next = base::Clock::now() + tick;
  while (!ctx->Done()) {
    startJobs(ctx, tasks);
    wake_.WaitUntil(ctx, next);
    if (base::Clock::now() >= next) next = base::Clock::now() + tick;
  }
  tasks.Wait();
}

void Transfers::startJobs(const base::Ctx& ctx, base::TaskGroup& tasks) {
  std::lock_guard lock(mu_);
  auto now = base::Clock::now();
  for (auto& [k, j] : jobs_) {
    if (active_.size() >= kMaxActive) break;
    // Content downloads wait for the piece protocol; only deletions run.
    if (!j.entry.Deleted) continue;
    if (active_.contains(k) || (now < j.next && j.kicks == kicks_)) continue;
    active_.insert(k);
    tasks.Go(
        [this, ctx, k = k, folder = j.folder, entry = j.entry] { execute(ctx, k, folder, entry); });
  }
}

base::Status Transfers::fetch(const std::shared_ptr<FolderState>& folder,
                              const index::Entry& entry) {
  if (entry.Deleted) return hooks_.deleteLocal(folder, entry);
  return base::Fail("no device has this content right now");
}

void Transfers::execute(const base::Ctx& ctx, const std::string& k,
                        const std::shared_ptr<FolderState>& folder, const index::Entry& entry) {
  (void)ctx;
  auto st = fetch(folder, entry);
  const bool ok = st.has_value();
  {
    std::lock_guard lock(mu_);
    active_.erase(k);
    auto it = jobs_.find(k);
    if (it != jobs_.end()) {
      Job& j = it->second;
      if (ok && j.entry.Root == entry.Root &&
          index::Compare(j.entry.Version, entry.Version) == index::kEqual) {
        if (j.busy) folder->index->SetBusy(entry.Path, false);
        jobs_.erase(it);
      } else if (!ok && (j.entry.Root != entry.Root || j.entry.Deleted != entry.Deleted)) {
        j.next = {};
      } else if (!ok) {
        j.next = base::Clock::now() + (entry.Deleted ? 2s : 10s);
        j.kicks = kicks_;
      }
      // A success for an entry replaced meanwhile leaves the job to run again.
    }
  }
  hooks_.log.Debug("fetch done", {{"path", entry.Path}, {"err", ok ? "" : st.error().text()}});
  if (!ok) {
    hooks_.log.Info("fetch failed, will retry",
                    {{"folder", folder->cfg.Name}, {"path", entry.Path}, {"err", st.error()}});
  }
  wake_.Notify();
}

void Transfers::OnControl(const std::shared_ptr<PeerState>&, std::string_view, std::string_view) {}

void Transfers::OnBulk(const std::string&, bool, std::string_view) {}

void Transfers::PeerGone(const std::string&) {}

}  // namespace veltrane::engine
