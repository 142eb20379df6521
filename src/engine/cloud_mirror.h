// CloudMirror: keeps a copy of every file of the engine's folders in the storage
// bucket, with each file's piece list, so that visitors and devices that cannot
// reach this one fetch it from there.
//
// Layout under the bucket's prefix: "<store>/<path>" for a file (metadata "root"
// and "piece-size"), ".veltrane/pieces/<file id>.json" for its piece list and
// ".veltrane/incoming/<file id>" for a page's upload. The store of a folder is its
// configured store name, else its name followed by "-" and its folder id, so that
// two folders of the same name never share objects (devices that share a folder
// share its id, and so its objects).
//
// What is stored is recorded per folder in "cloud-<folder id>.json" of the state
// directory together with the bucket it describes; a record of another bucket is
// dropped and the folder is checked afresh. That file is a snapshot: what is stored
// or removed after it is appended to "cloud-<folder id>.journal" (CloudJournal) at
// most once a second, and the snapshot is written anew only when the journal has
// grown past half its size and at a clean stop. The write links handed out into the
// mailbox are kept in "mailbox.json" there, so that their objects are deleted in
// time also after a restart.
//
// A folder's first pass looks at every record (what changed while the program was
// away); later ones only at the records stored since the last pass began and at the
// files whose upload or removal failed before.
//
// Thread-safety: every public method may be called from any thread. mu_ guards
// uploaded_, unsaved_, checked_, incoming_, handed_, pending_ and err_; it is never
// held during a storage request or file I/O. saveMu_ orders the writes of
// mailbox.json and recordMu_ those of the folders' records (both taken before mu_).
// Passes never overlap (Run is one thread); progress_ is theirs alone.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "bucket/client.h"
#include "engine/cloud_journal.h"
#include "engine/state.h"
#include "engine/status.h"

namespace veltrane::engine {

// How long after its write link was handed out a mailbox object is kept.
inline constexpr auto kMailboxLife = std::chrono::hours(2);
// The bucket area of a folder: its configured store name, else its name and id
// (at most 80 bytes, and the same again when taken as a configured store name, so
// a share link's folder that names its source's area finds the same objects).
std::string StoreName(const FolderConfig& f);

// Uploads and removals that run at once in a pass.
inline constexpr int kCloudWorkers = 4;

class CloudMirror {
 public:
  struct Hooks {
    // The engine's folders in folder-list order.
    std::function<std::vector<std::shared_ptr<FolderState>>()> Folders;
    // The piece list of a local file with this file id, if indexed and unchanged.
    std::function<std::optional<std::vector<std::string>>(const std::string&)> HashesFor;
    // The file at the record's path has the record's size and local mtime.
    std::function<bool(const FolderState&, const std::optional<index::Record>&)> UnchangedOnDisk;
    std::string StateDir;
    base::Logger Log;
    // Unix ms of the wall clock; none: base::NowMillis (tests pass their own).
    std::function<int64_t()> Now;
  };

  // client may be null (no storage: Run returns at once, the status is all zero);
  // upload false: the bucket is only read (share links' engines).
  CloudMirror(std::shared_ptr<bucket::Client> client, bool upload, Hooks hooks);

  // The mirror loop until ctx ends: a pass now, then after every wake-up (2 s
  // later, so that a burst is one pass) and every 5 minutes.
  void Run(const base::Ctx& ctx);
  // Asks for a pass soon; never blocks.
  void Kick();
  engine::CloudStatus Status() const EXCLUDES(mu_);
  const std::shared_ptr<bucket::Client>& Client() const { return client_; }

  // The key of a stored file with this file id, checked with the bucket at most
  // every 10 minutes; none when no indexed file has it stored.
  std::optional<std::string> StoredObject(const base::Ctx& ctx, const std::string& fileID)
      EXCLUDES(mu_);
  // StoredObject within 10 s; false without storage.
  bool Has(const std::string& fileID);

  std::string ObjectKey(const FolderConfig& f, std::string_view path) const;
  std::string ManifestKey(std::string_view fileID) const;
  std::string IncomingKey(std::string_view fileID) const;

  // The mailbox marks: file ids whose upload a page reported done.
  bool AddIncoming(const std::string& fileID) EXCLUDES(mu_);  // false when already marked
  bool IsIncoming(const std::string& fileID) const EXCLUDES(mu_);
  void RemoveIncoming(const std::string& fileID) EXCLUDES(mu_);
  // A write link into the mailbox was handed out for the file: its object is
  // deleted once the link has long expired, fetched or not.
  void Handed(const std::string& fileID) EXCLUDES(mu_);

  // One pass (tests call it directly).
  void Pass(const base::Ctx& ctx) EXCLUDES(mu_);

 private:
  struct Work {
    std::shared_ptr<FolderState> Folder;
    index::Record Record;
    bool Remove = false;
  };
  // What the passes have looked at in a folder.
  struct Progress {
    bool Walked = false;          // a pass looked at every record
    uint64_t Seq = 0;             // the index's sequence number the last pass started from
    std::set<std::string> Retry;  // paths whose work failed: looked at again
  };
  // A folder's record on disk.
  struct Ledger {
    index::SnapshotMark Snapshot;
    CloudJournal Journal;  // opened at the first change saved
  };
  // Adds the work of folder f to items: every record at its first pass, else what
  // was stored since the last and what failed then.
  void collect(const std::shared_ptr<FolderState>& f, std::vector<Work>& items) EXCLUDES(mu_);
  void load(const FolderState& f) EXCLUDES(recordMu_, mu_);
  // Saves the folder's unsaved changes: appended to its journal, or in a new
  // snapshot when the journal would grow past half the snapshot (snapshot: also
  // when the journal holds anything).
  void save(const std::string& folderID, bool snapshot) EXCLUDES(recordMu_, mu_);
  bool writeSnapshot(const std::string& folderID, Ledger& l, const std::string& text)
      REQUIRES(recordMu_);
  std::string snapshotFile(const std::string& folderID) const;
  std::string journalFile(const std::string& folderID) const;
  base::Status uploadRecord(const base::Ctx& ctx, const FolderState& f, const index::Record& r)
      EXCLUDES(mu_);
  base::Status doWork(const base::Ctx& ctx, const Work& w);
  // Deletes the mailbox objects whose write links expired a while ago.
  void expireMailbox(const base::Ctx& ctx) EXCLUDES(mu_);
  // What describes the bucket in the state files (never the secret).
  std::string identity() const;
  int64_t now() const;
  std::string mailboxFile() const;
  void loadHanded() EXCLUDES(mu_);
  void saveHanded() EXCLUDES(saveMu_, mu_);

  const std::shared_ptr<bucket::Client> client_;
  const bool upload_;
  const Hooks hooks_;
  base::Signal wake_;

  mutable base::Mutex mu_;
  // Folder -> path -> root.
  std::map<std::string, std::map<std::string, std::string>> uploaded_ GUARDED_BY(mu_);
  std::map<std::string, base::TimePoint> checked_ GUARDED_BY(mu_);  // file id -> confirmed
  std::set<std::string> incoming_ GUARDED_BY(mu_);
  // File id -> Unix ms the write link was given.
  std::map<std::string, int64_t> handed_ GUARDED_BY(mu_);
  // Folder -> changes to uploaded_ not in its journal yet (AppendCloudChange frames).
  std::map<std::string, std::string> unsaved_ GUARDED_BY(mu_);
  base::Mutex saveMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex recordMu_ ACQUIRED_BEFORE(mu_);
  std::map<std::string, Ledger> ledgers_ GUARDED_BY(recordMu_);  // loaded folders
  std::map<std::string, Progress> progress_;
  int64_t pending_ GUARDED_BY(mu_) = 0;
  std::string err_ GUARDED_BY(mu_);
};

}  // namespace veltrane::engine
