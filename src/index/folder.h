// Folder: one synced folder's index, its sequence numbers and its transient
// bookkeeping (scanner observations, busy marks, path limit, send-only flag).
//
// Thread-safety: every operation takes the folder's one mutex for its whole
// duration and never calls out while holding it; Save writes the file after
// releasing it. Callers only ever get copies of records (with their own version
// maps), so the index changes only through Put (and the scanner's in-place
// LocalMtime update). Keep a Folder in a shared_ptr: scans and transfers on other
// threads may outlive the caller that opened it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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

namespace veltrane::index {

class Scanner;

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

  // Writes the index to file + ".tmp" (0600, directory 0700) and renames it over the
  // file; on failure the old file and the in-memory index are unchanged.
  base::Status Save() const;

  const std::string& ID() const { return data_.ID; }
  const std::string& Name() const { return data_.Name; }
  const std::string& File() const { return file_; }

  // A copy of the record of path, or none.
  std::optional<Record> Get(std::string_view path) const;
  // Stores entry (its version copied) with a new sequence number and local_mtime,
  // replacing any record of the path; returns a copy of the stored record.
  Record Put(const Entry& entry, int64_t local_mtime);
  // Entries of records whose Seq > seq, by Seq ascending, and the current Seq.
  std::pair<std::vector<Entry>, uint64_t> Since(uint64_t seq) const;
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
  std::vector<Record> FindByFileID(std::string_view file_id) const;

  // The highest sequence number of device's index merged so far (0 when none).
  uint64_t SeenFrom(std::string_view device) const;
  // Raises device's mark to seq; it never decreases.
  void MarkSeen(std::string_view device, uint64_t seq);

  // With paths: the folder is limited to them and records of other paths are
  // removed. Without: the limit is lifted.
  void Limit(std::optional<std::vector<std::string>> paths);
  // True when the folder is not limited or its limit holds path.
  bool Allowed(std::string_view path) const;
  // Adds path to the limit, when there is one (conflict copies).
  void Allow(std::string_view path);
  // The paths of the limit (in no particular order), or none when not limited.
  std::optional<std::vector<std::string>> limited() const;

  // A send-only folder never records local deletions and never indexes hidden paths.
  void SendOnly(bool on);
  bool isSendOnly() const;

  // Counts operations that move or replace path right now; while any runs, a scan
  // does not take the file's absence for a deletion.
  void SetBusy(std::string_view path, bool on);
  bool isBusy(std::string_view path) const;

  // Files seen changing here and not yet taken in, by path.
  std::vector<index::Incoming> Incoming() const;

 private:
  friend class Scanner;

  struct Observation {
    int64_t size = 0;   // -1: the path is gone
    int64_t mtime = 0;  // -1: the path is gone
    int64_t since = 0;  // start of the scan that first saw this size and mtime
  };
  using RecordMap = std::map<std::string, Record, std::less<>>;

  // Keeps bySeq_ and byRoot_ in step with records_.
  void indexLocked(RecordMap::iterator it);
  void unindexLocked(RecordMap::iterator it);
  void rebuildIndexesLocked();
  Record putLocked(const Entry& entry, int64_t local_mtime);
  bool settledLocked(std::string_view path, int64_t size, int64_t mtime, int64_t now,
                     int64_t settle);
  const Record* liveLocked(std::string_view path) const;

  const std::string file_;
  mutable std::mutex mu_;
  mutable std::mutex save_mu_;  // one Save at a time: they share the temporary file
  IndexData data_;              // ID and Name are fixed once opened
  // Secondary indexes. Views point into records_' nodes, which never move.
  std::multimap<uint64_t, std::string_view> bySeq_;
  // Live records by the first 26 characters of their root (which a file id fixes):
  // prefix -> path. Hashing keeps loading a large index cheap.
  std::unordered_multimap<std::string_view, std::string_view> byRoot_;
  size_t live_ = 0;
  std::map<std::string, Observation, std::less<>> observed_;
  std::map<std::string, int, std::less<>> busy_;
  std::optional<std::set<std::string, std::less<>>> only_;
  bool sendOnly_ = false;
};

}  // namespace veltrane::index
