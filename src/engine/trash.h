// Trash: what this engine moved into its folders' trash, found again by content
// root, so that a download of the same content takes it from there instead of
// fetching it (a rename or move on another device costs no transfer); and the
// retention that empties the trash of what was moved in longer ago than the days
// kept.
//
// A file moves into "<trash>/<stamp>/<its path>", the stamp being the local time of
// the move (TrashStamp), which is what the retention reads: files put there by
// older versions are emptied too. Each file moved in is recorded with its root,
// size and modification time in trash-<folder id>.json in the state directory, so
// that nothing is hashed again after a restart. A trash file is offered only while
// it still has the size and time recorded; the caller checks its content against
// the root before using it.
//
// Thread-safety: every public method may be called from any thread. mu_ guards the
// records and is held while a file moves into or out of the trash, so that a file
// sought by its root is always either at its path or recorded here; it may be held
// while an index's lock is taken (Discard's callback), never the other way round.
// saveMu_ orders the writes of the record files and is taken before mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "index/entry.h"

namespace veltrane::engine {

// The trash folder inside every synced folder.
inline constexpr std::string_view kTrashDir = ".trelm-sync-trash";
// Days a file stays in the trash unless the configuration says otherwise.
inline constexpr int kTrashDays = 30;

// The trash stamp of a local time: "YYYYMMDD-HHMMSS".
std::string TrashStamp(int64_t unixMs);
// The Unix ms of a trash stamp, none when name is not one.
std::optional<int64_t> ParseTrashStamp(std::string_view name);

class Trash {
 public:
  Trash(std::string stateDir, base::Logger log);
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Reads the record of the folder with this id and root path (a missing record is
  // empty; an unreadable one is logged and empty).
  void AddFolder(const std::string& id, const std::string& root) EXCLUDES(mu_);

  // Takes the file recorded as rec out of the folder: removed when held_elsewhere
  // (called under mu_) says its content is still at another path, else moved into
  // the trash under a stamp of now and recorded.
  base::Status Discard(const std::string& id, const index::Record& rec,
                       const std::function<bool()>& heldElsewhere) EXCLUDES(mu_);

  // Renames a trash file of folder id that holds root (size bytes, unchanged since
  // recorded) to the path to in the same folder and drops its record; answers the
  // trash path it came from.
  std::optional<std::string> TakeOut(const std::string& id, const std::string& root, int64_t size,
                                     const std::string& to) EXCLUDES(mu_);
  // Puts a file taken out back at its trash path: recorded again with root, or
  // unrecorded when root is empty (its content was not the one recorded).
  void PutBack(const std::string& id, const std::string& from, const std::string& back,
               const std::string& root) EXCLUDES(mu_);

  // A trash file of any folder that holds root (size bytes, unchanged since
  // recorded): its folder's root path and its path there.
  std::optional<std::pair<std::string, std::string>> Find(const std::string& root,
                                                          int64_t size) const EXCLUDES(mu_);

  // Removes every trash file recorded with this root: its content is in a folder
  // again.
  void Drop(const std::string& root) EXCLUDES(mu_);

  // Empties every folder's trash of what was moved in before now_ms minus days,
  // and forgets records whose file is gone or changed.
  void Expire(int64_t nowMs, int days) EXCLUDES(mu_);

  // Writes the records that changed.
  void Save() EXCLUDES(saveMu_, mu_);

  // Expire at once and every hour, and Save a second after changes, until ctx
  // ends; saves once more before returning.
  void Run(const base::Ctx& ctx, int days) EXCLUDES(mu_);

 private:
  struct Item {
    std::string Root;
    int64_t Size = 0;
    int64_t Mtime = 0;
  };
  struct Folder {
    std::string Root;                   // the folder's path
    std::map<std::string, Item> Items;  // trash path -> what it holds
  };
  // The record file of a folder id.
  std::string recordPath(const std::string& id) const;
  // Drops one record.
  void forgetLocked(const std::string& id, const std::string& path) REQUIRES(mu_);
  // Whether the trash file still is what its record says.
  static bool unchanged(const std::string& root, const std::string& path, const Item& item);

  static constexpr auto kCheckEvery = std::chrono::hours(1);

  const std::string stateDir_;
  base::Logger log_;

  base::Mutex saveMu_;
  mutable base::Mutex mu_ ACQUIRED_AFTER(saveMu_);
  base::CondVar cv_;  // with mu_: a record changed, or the run ends
  std::map<std::string, Folder> folders_ GUARDED_BY(mu_);
  // Content root -> (folder id, trash path) of every record.
  std::multimap<std::string, std::pair<std::string, std::string>> byRoot_ GUARDED_BY(mu_);
  std::set<std::string> dirty_ GUARDED_BY(mu_);  // folder ids whose record file is behind
};

}  // namespace veltrane::engine
