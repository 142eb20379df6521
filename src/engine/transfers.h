// Transfers: the queue of paths whose remote version this device still has to
// obtain or delete, and the loop that runs them as jobs.
//
// At most one job per folder and path; a later request replaces the job's entry.
// Deletions run now (through the engine's deleteLocal, at most three jobs at a
// time, retried after 2 s on failure). Content downloads stay queued until the
// piece protocol can fetch them. Messages of the piece protocol arrive here and
// are ignored for the same reason.
//
// Thread-safety: every method may be called from any thread. mu_ guards the job
// maps; it may be held while the folder index's lock is taken (busy marks), never
// the other way round, and never while a job runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "engine/config.h"
#include "engine/state.h"
#include "index/entry.h"

namespace veltrane::engine {

class Transfers {
 public:
  struct Hooks {
    // Carries out a remote deletion; an error makes the job retry.
    std::function<base::Status(const std::shared_ptr<FolderState>&, const index::Entry&)>
        deleteLocal;
    std::shared_ptr<engine::Shell> shell;
    base::Logger log;
  };

  explicit Transfers(Hooks hooks);
  ~Transfers();

  // Queues entry (content or deletion) for its folder and path.
  void Want(const std::shared_ptr<FolderState>& folder, const index::Entry& entry);
  // As Want; the caller has raised the path's busy count, which the job lowers when
  // it ends (a job never holds more than one busy mark).
  void WantBusy(const std::shared_ptr<FolderState>& folder, const index::Entry& entry);
  // Makes every job due at once and wakes the loop.
  void Kick();
  // True when a job exists for the folder and path.
  bool Wanted(std::string_view folder_id, std::string_view path) const;
  // Folder id -> the paths queued, running or waiting.
  std::map<std::string, std::vector<std::string>> Pending() const;
  // The queued entry of a folder and path, if any.
  std::optional<index::Entry> Queued(std::string_view folder_id, std::string_view path) const;

  // The job loop, until ctx ends; waits for its running jobs before returning.
  void Run(const base::Ctx& ctx);

  // Piece-protocol messages from a member; ignored until that protocol exists.
  void OnControl(const std::shared_ptr<PeerState>& peer, std::string_view type,
                 std::string_view message);
  void OnBulk(const std::string& peer_id, bool text, std::string_view bytes);
  // A member left.
  void PeerGone(const std::string& peer_id);

  uint64_t Served() const { return served_.load(); }
  uint64_t ServedBytes() const { return servedBytes_.load(); }

 private:
  struct Job {
    std::shared_ptr<FolderState> folder;
    index::Entry entry;
    bool busy = false;
    base::TimePoint next{};  // earliest start; the epoch means at once
    uint64_t kicks = 0;      // kicks_ when next was set: a later kick makes it due
  };
  static std::string key(std::string_view folder_id, std::string_view path);

  void queue(const std::shared_ptr<FolderState>& folder, bool busy, const index::Entry& entry);
  void startJobs(const base::Ctx& ctx, base::TaskGroup& tasks);
  void execute(const base::Ctx& ctx, const std::string& key,
               const std::shared_ptr<FolderState>& folder, const index::Entry& entry);
  base::Status fetch(const std::shared_ptr<FolderState>& folder, const index::Entry& entry);

  static constexpr size_t kMaxActive = 3;

  const Hooks hooks_;
  base::Signal wake_;
  mutable std::mutex mu_;
  std::map<std::string, Job> jobs_;
  std::set<std::string> active_;
  // Kick makes every job due by counting up instead of visiting each job, so that
  // queueing many entries costs no walk over the queue per entry.
  uint64_t kicks_ = 0;
  std::atomic<uint64_t> served_{0};
  std::atomic<uint64_t> servedBytes_{0};
};

}  // namespace veltrane::engine
