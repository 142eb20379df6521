// The index journal: an append-only file beside the index file (the snapshot) that
// holds what was stored since the snapshot was written, so that a save costs what
// changed rather than the whole index.
//
// The file is a run of frames: a 4-byte little-endian payload length, a 4-byte
// little-endian CRC32c over the length bytes and the payload, and the payload,
// whose first byte names its kind:
//   'H' + {"journal":1,"snapshotSize":n,"snapshotCrc":c}  the first frame: the
//       snapshot this journal continues, by its length and CRC32c, so that a
//       journal left beside a newer snapshot (a crash between the snapshot's rename
//       and the journal's reset, or a version that knows no journal) is ignored;
//   'R' + a record as the index file writes one (AppendRecordJson);
//   'E' + {"seq":n,"seen":{...}}  the end of a batch: the folder's sequence number
//       and marks at that point (the index file's keys, read by its decoder).
// Records count only once the end of their batch is read: a crash in the middle of
// a batch loses that batch and nothing before it. Frames of other kinds are passed
// over, for later versions.
//
// Reading stops at the first frame that is cut short or fails its checksum: nothing
// after it is trusted, and the writer cuts the file there before appending. A frame
// whose checksum holds but whose record does not decode or that Valid refuses (a
// path outside the folder, say) is refused alone and reading goes on.
//
// Thread-safety: the functions are pure or touch only the journal file; a
// JournalWriter has one user at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "index/entry.h"

namespace veltrane::index {

// A snapshot as its journal names it: the index file's length and CRC32c.
struct SnapshotMark {
  uint64_t Size = 0;
  uint32_t Crc = 0;

  bool operator==(const SnapshotMark&) const = default;
};
// The mark of an index file's bytes (of no file: the mark of no bytes).
SnapshotMark MarkOf(std::string_view snapshot);

// The frames' limit: a record is a few kilobytes at most.
inline constexpr uint32_t kMaxJournalFrame = 1 << 20;

// What one save adds: the records stored since the last batch and the folder's
// sequence number and marks after them.
struct JournalBatch {
  std::vector<Record> Records;
  uint64_t Seq = 0;
  std::map<std::string, uint64_t, std::less<>> Seen;
};

// What a journal holds for a snapshot.
struct JournalContents {
  // The header names the snapshot: the rest was read. False for an empty or
  // missing journal too; then nothing below is set.
  bool Matches = false;
  // The records of every complete batch, in the order stored (a path stored twice
  // comes twice; the later one counts).
  std::vector<Record> Records;
  // Whether a batch ended, and the sequence number and marks the last one gave.
  bool HasBatch = false;
  uint64_t Seq = 0;
  std::map<std::string, uint64_t, std::less<>> Seen;
  // The bytes up to the end of the last complete batch (of the header when none):
  // where the writer goes on. 0 when the journal does not match.
  uint64_t GoodEnd = 0;
  // Bytes after GoodEnd: a torn tail, a bad frame and what follows it, or a batch
  // without its end. The writer cuts them off.
  uint64_t Dropped = 0;
  // Frames refused alone: their record does not decode or Valid refuses it.
  size_t Refused = 0;
};

// Reads journal bytes that continue the snapshot with mark snapshot.
JournalContents DecodeJournal(std::string_view bytes, const SnapshotMark& snapshot);

// Reads the journal file; a missing one holds nothing. Other read errors fail.
base::Result<JournalContents> ReadJournal(const std::string& file, const SnapshotMark& snapshot);

// The bytes of one frame of kind with payload body (after the kind byte).
void AppendJournalFrame(std::string& out, char kind, std::string_view body);
// The header frame, and a batch's frames (its records, then its end).
void AppendJournalHeader(std::string& out, const SnapshotMark& snapshot);
void AppendJournalBatch(std::string& out, const JournalBatch& batch);

// Appends batches to a journal file, each in one write flushed with one fdatasync.
class JournalWriter {
 public:
  JournalWriter() = default;

  // Starts file afresh for snapshot: the header is written to file + ".tmp" (0600,
  // directory 0700), flushed and renamed over any old journal.
  static base::Result<JournalWriter> Create(const std::string& file, const SnapshotMark& snapshot);
  // Goes on with the journal read as contents (which must match): the file is cut
  // at its GoodEnd, dropping a torn or untrusted tail, and flushed when it was cut.
  static base::Result<JournalWriter> Resume(const std::string& file,
                                            const JournalContents& contents);

  // Appends batch and flushes it. On failure the file is cut back to where it was,
  // when it can be, and the writer stays usable.
  base::Status Append(const JournalBatch& batch);

  // The journal's length in bytes.
  uint64_t Size() const { return size_; }
  bool IsOpen() const { return static_cast<bool>(fd_); }

 private:
  JournalWriter(base::Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

  base::Fd fd_;
  uint64_t size_ = 0;
};

}  // namespace veltrane::index
