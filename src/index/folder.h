// Folder: one synced folder's index, its sequence numbers and its transient
// bookkeeping (scanner observations, busy marks, path limit, send-only flag).
//
// Sequence numbers and this device's version counters never go back, even after
// a crash that lost the changes made since the last save: before a number above
// the mark in the reservation file ("index-<id>.seq" beside the index file) is
// handed out, the mark is raised a block ahead and flushed to disk. A save that
// leaves nothing unsaved lowers the mark to the saved number again, so a mark
// above the index file's number at open means the last run ended unsaved: the
// folder then goes on above the mark, and counters bumped here go above it too.
//
// The index file is a snapshot; the journal beside it ("index-<id>.journal", see
// index/journal.h) holds the records stored since, so a save writes what changed:
// it appends the records stored since the last save, and writes a snapshot instead
// (then starts the journal afresh) when there is no journal to go on with, when
// the journal has grown past half the snapshot's size, when records were removed
// (a limit), or when asked to at a clean stop. Open replays the journal over the
// snapshot it names; a crash loses at most the batch being written.
//
// Thread-safety: every operation takes the folder's one mutex for its whole
// duration and never calls out while holding it; a snapshot is written under it,
// so that the file is one consistent state, and the rare reservation write is
// made under it as well; a journal batch is built under it and written after. Callers only ever get
// copies of records (with their own version maps), so the index changes only through Put and the
// scanner's steps (which update a record's LocalMtime in place when only the time changed). Keep a
// Folder in a shared_ptr: scans and transfers on other threads may outlive the caller that opened
// it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "index/entry.h"
#include "index/index_file.h"
#include "index/journal.h"
#include "pcp/hash_file.h"

namespace veltrane::index {

class Folder {
 public:
  // An empty index with file as its index file; Open is the usual way to get one.
  Folder(std::string file, std::string id, std::string name);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The index in file: empty when the file does not exist; any other read error or
  // malformed content is returned (and the file is left as it is).
  static base::Result<std::shared_ptr<Folder>> Open(std::string file, std::string id,
                                                    std::string name);

  // Saves the changes since the last save: appended to the journal as one flushed
  // batch, or as a snapshot (see above) written to file + ".tmp" (0600, directory
  // 0700) and renamed over the file. On failure what is on disk still reads as
  // before and the changes stay unsaved. When no change came in meanwhile, then
  // lowers the reservation mark to the saved number.
  base::Status Save() const;
  // The same, always as a snapshot when the journal holds anything or a change is
  // unsaved: for a clean stop, so the next open replays nothing.
  base::Status SaveSnapshot() const;

  // The reservation file: File() with ".json" replaced by ".seq".
  const std::string& ReservationFile() const { return seqFile_; }
  // The journal: File() with ".json" replaced by ".journal".
  const std::string& JournalFile() const { return journalFile_; }

  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& File() const { return file_; }

  // A copy of the record of path, or none.
  std::optional<Record> Get(std::string_view path) const;
  // Stores entry (its version copied) with a new sequence number and local_mtime,
  // replacing any record of the path; returns a copy of the stored record.
  Record Put(const Entry& entry, int64_t localMtime);
  // Entries of records whose Seq > seq, by Seq ascending, and the current Seq.
  std::pair<std::vector<Entry>, uint64_t> Since(uint64_t seq) const;
  // The same, at most limit entries at a time: Last is the Seq of the last one
  // given (seq when none), to go on from, and End says none came after it.
  struct SincePart {
    std::vector<Entry> Entries;
    uint64_t Last = 0;
    uint64_t Seq = 0;  // the current Seq
    bool End = true;
  };
  SincePart SinceAtMost(uint64_t seq, size_t limit) const;
  // The last sequence number handed out (what Since(UINT64_MAX) reports).
  uint64_t Seq() const;
  // Copies of all records, by path in byte order.
  std::vector<Record> All() const;
  // The number of live (not deleted) records.
  size_t LiveCount() const;
  // The number of records, tombstones included.
  size_t Size() const;

  // Live records holding this root, by path. Callers check each against the disk.
  std::vector<Record> FindByRoot(std::string_view root) const;
  // Live records whose root has this file id (pcp::FileID), by path.
  std::vector<Record> FindByFileID(std::string_view fileID) const;

  // The highest sequence number of device's index merged so far (0 when none).
  uint64_t SeenFrom(std::string_view device) const;
  // Raises device's mark to seq; it never decreases.
  void MarkSeen(std::string_view device, uint64_t seq);
  // Sets device's mark to seq, also below what it was: device's whole index, read
  // at seq, has been merged (its numbers went back since the mark was set).
  void SetSeen(std::string_view device, uint64_t seq);

  // With paths: the folder is limited to them and records of other paths are
  // removed. Without: the limit is lifted.
  void Limit(std::optional<std::vector<std::string>> paths);
  // True when the folder is not limited or its limit holds path.
  bool Allowed(std::string_view path) const;
  // Adds path to the limit, when there is one (conflict copies).
  void Allow(std::string_view path);
  // The paths of the limit (in no particular order), or none when not limited.
  std::optional<std::vector<std::string>> Limited() const;

  // A send-only folder never records local deletions and never indexes hidden paths.
  void SendOnly(bool on);
  bool IsSendOnly() const;

  // Counts operations that move or replace path right now; while any runs, a scan
  // does not take the file's absence for a deletion.
  void SetBusy(std::string_view path, bool on);
  bool IsBusy(std::string_view path) const;

  // Files seen changing here and not yet taken in, by path.
  std::vector<index::Incoming> Incoming() const;

  // The scanner's steps (index/scan.h). Each is one pass under the lock and never
  // touches the disk: the scanner reads and hashes files between them. A file is
  // taken in once two looks at least the settle time apart saw the same size and
  // mtime (its observation, kept here); an absence likewise.

  // The scan a step belongs to: when it started (Unix ms) and its settle time (ms);
  // this device's ID, whose counter a change bumps, and name, stamped into By.
  struct ScanStamp {
    int64_t Now = 0;
    int64_t Settle = 0;
    std::string_view DeviceID;
    std::string_view DeviceName;
  };
  // What a scan does with a regular file it found: nothing (as recorded, or outside
  // the limit), count it as still settling, hash it, or record its permission bits
  // alone (kMode: the content is as recorded).
  enum class ScanLook { kUnchanged, kUnsettled, kHash, kSkip, kMode };
  // What a step stored, if anything, and whether it found the path still settling.
  struct ScanStep {
    std::optional<Record> Stored;
    bool Unsettled = false;
  };

  // Compares the file found at path (size, mtime, permission bits) with its record
  // and observation. early gets the hash taken at an earlier look of the same size
  // and mtime, if any (moved out when the look is kHash). A record from before modes
  // were kept learns the file's here.
  ScanLook LookAtFile(std::string_view path, int64_t size, int64_t mtime, uint32_t mode,
                      const ScanStamp& at, std::shared_ptr<const pcp::FileHash>& early);
  // Keeps h as the early hash of path's observation while that is of size and mtime.
  void KeepEarlyHash(std::string_view path, int64_t size, int64_t mtime, pcp::FileHash h);
  // Drops path's observation: the file changed while it was hashed, and settles anew.
  void ForgetObservation(std::string_view path);
  // Records the content h found at path with this device's counter bumped. The same
  // content with a new time only updates the record's LocalMtime: other devices
  // need not hear of it.
  ScanStep StoreScanned(const std::string& path, int64_t size, int64_t mtime, uint32_t mode,
                        const pcp::FileHash& h, const ScanStamp& at);
  // Records new permission bits for path's live record, its content unchanged.
  ScanStep StoreScannedMode(const std::string& path, uint32_t mode, const ScanStamp& at);
  // Records that path is gone: unless an operation holds it busy, and once its
  // absence has settled, a live record becomes a tombstone (never in a send-only
  // folder).
  ScanStep StoreGone(std::string_view path, const ScanStamp& at);
  // Whether path has a live record.
  bool IsLive(std::string_view path) const;
  // The paths of live records at path or below it.
  std::vector<std::string> LiveAtOrBelow(const std::string& path) const;
  // The paths of live records not in seen (sorted, byte order).
  std::vector<std::string> LiveNotIn(const std::vector<std::string_view>& seen) const;

 private:
  struct Observation {
    int64_t Size = 0;   // -1: the path is gone
    int64_t Mtime = 0;  // -1: the path is gone
    int64_t Since = 0;  // start of the scan that first saw this size and mtime
    // The content's hash, taken at that first look when the file had not changed
    // for the settle time already: the look that finds it settled takes it in
    // without reading it again.
    std::shared_ptr<const pcp::FileHash> Early;
  };

  // Values many records hold alike (version vectors, device names), stored once
  // and counted; a value goes when its last holder lets go.
  template <typename T>
  class Shared {
   public:
    const T* Hold(const T& v);
    void Release(const T* v);

   private:
    std::map<T, uint32_t, std::less<>> held_;
  };

  // A record as the folder keeps it, about a third of a Record's size: the path is
  // the map key, a root of the usual length lies inline, and version vectors and
  // author names are shared.
  struct Stored {
    int64_t Size = 0;
    int64_t Mtime = 0;
    int64_t PieceSize = 0;
    int64_t LocalMtime = 0;
    uint64_t Seq = 0;
    const index::Version* Version = nullptr;  // in versions_
    const std::string* By = nullptr;          // in texts_
    const std::string* OddRoot = nullptr;     // in texts_: a root of another length
    std::array<char, 43> InlineRoot{};        // the root, when it has 43 characters
    uint16_t Mode = 0;                        // Entry::Mode
    bool HasRoot = false;
    bool Deleted = false;

    std::string_view Root() const;
  };
  // Records and their lookups live in the folder's own pool: kept apart from the
  // short-lived allocations of scans and transfers, a large index does not leave
  // the heap full of holes once those are freed.
  struct PathLess {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  using RecordMap = std::pmr::map<std::pmr::string, Stored, PathLess>;

  // Keeps bySeq_ and byRoot_ in step with records_.
  void indexLocked(RecordMap::iterator it);
  void unindexLocked(RecordMap::iterator it);
  void rebuildIndexesLocked();
  // Drops stale bySeq_ entries once they outnumber the live ones.
  void compactSeqLocked();
  // Stores r as read from the snapshot or the journal at open (not yet shared).
  void loadLocked(const Record& r);
  // Replays the journal that continues the snapshot with mark, and goes on with it.
  base::Status replayJournalLocked(const SnapshotMark& mark);
  base::Status save(bool snapshot) const;
  // The two ways of saving; each returns the sequence number it saved up to.
  base::Result<uint64_t> writeSnapshot() const;
  base::Result<uint64_t> appendJournal() const;
  void storeLocked(Stored& s, const Entry& entry);
  void releaseLocked(const Stored& s);
  Record recordLocked(RecordMap::const_iterator it) const;
  Record putLocked(const Entry& entry, int64_t localMtime);
  bool settledLocked(std::string_view path, int64_t size, int64_t mtime, int64_t now,
                     int64_t settle);
  const Stored* liveLocked(std::string_view path) const;
  // v (none: empty) with device's counter raised above both its own value and
  // every counter this device may have handed out in a run that ended unsaved
  // (see above); none when that would pass kMaxCounter. The scanner's steps bump
  // through here and store the result under the same lock.
  std::optional<Version> bumpLocked(const Version* v, std::string_view device);
  // At open: after a run that ended unsaved, goes on above its reservation mark.
  void goOnAfterReservationLocked();
  // Makes sure the reservation file covers n before n is handed out.
  void reserveLocked(uint64_t n) const;
  base::Status writeReservationLocked(uint64_t mark) const;

  const std::string file_;
  std::string id_;    // fixed once opened
  std::string name_;  // fixed once opened
  mutable std::mutex mu_;
  mutable std::mutex saveMu_;  // one Save at a time: they share the temporary file
  const std::string seqFile_;
  const std::string journalFile_;
  // Under saveMu_: the journal that continues the snapshot on disk (closed when
  // there is none to go on with), the snapshot's size, and whether the journal
  // holds more than its header.
  mutable JournalWriter journal_;
  mutable uint64_t snapshotSize_ = 0;
  mutable bool journalHolds_ = false;
  // Under mu_: paths stored since the last save, the sequence number and marks it
  // saved, and a change the journal cannot hold (records removed by a limit).
  mutable std::set<std::string, std::less<>> unsaved_;
  mutable uint64_t savedSeq_ = 0;
  mutable std::map<std::string, uint64_t, std::less<>> savedSeen_;
  mutable bool snapshotDue_ = false;
  uint64_t seq_ = 0;
  // The mark in the reservation file: no sequence number or counter of this
  // device above it has been handed out. Behind seq_ only while a write failed.
  mutable uint64_t reserved_ = 0;
  // Counters of this device bumped here go above this: the mark of a run that
  // ended unsaved, kept in the reservation file for every run after it.
  uint64_t floor_ = 0;
  mutable bool floorUnsaved_ = false;  // raised at open, not yet in the file
  std::pmr::unsynchronized_pool_resource pool_{
      {.max_blocks_per_chunk = 4096, .largest_required_pool_block = 512}};
  RecordMap records_{&pool_};
  std::map<std::string, uint64_t, std::less<>> seen_;
  Shared<Version> versions_;
  Shared<std::string> texts_;
  // Records by sequence number, ascending: appended by every store; an entry whose
  // record has been stored again since (its seq differs) is stale and skipped.
  std::vector<std::pair<uint64_t, RecordMap::iterator>> bySeq_;
  size_t staleSeq_ = 0;
  // Live records by a hash of the first 26 characters of their root (which a file
  // id fixes); callers compare the whole root.
  std::pmr::unordered_multimap<uint64_t, RecordMap::iterator> byRoot_{&pool_};
  size_t live_ = 0;
  std::map<std::string, Observation, std::less<>> observed_;
  std::map<std::string, int, std::less<>> busy_;
  std::optional<std::set<std::string, std::less<>>> only_;
  bool sendOnly_ = false;
};

}  // namespace veltrane::index
