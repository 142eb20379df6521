// CloudJournal: what changed in a folder's record of stored files since that record
// ("cloud-<folder id>.json", the snapshot) was written, appended to
// "cloud-<folder id>.journal" beside it, so that a stored file costs the record a
// few bytes rather than a rewrite of the whole.
//
// The journal is a run of frames (base/frame.h) whose first byte names the kind:
//   'H' + {"journal":1,"bucket":b,"snapshotSize":n,"snapshotCrc":c}  the first
//       frame: the snapshot it continues, by its length and CRC32c, and the bucket
//       its changes describe, so that a journal left beside a newer snapshot (a
//       crash between the snapshot's rename and the journal's reset) or written for
//       another bucket is ignored;
//   'S' + path + '\0' + root  the file at path is stored with that root;
//   'D' + path                the object of path was removed.
// Each change stands alone: a crash loses at most the changes appended last, which
// costs the next pass a HEAD request per file. Reading stops at the first frame
// that is cut short or fails its checksum (the writer cuts the file there before
// appending); frames of other kinds are passed over, for later versions.
//
// Thread-safety: the functions are pure; a CloudJournal has one user at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "index/journal.h"

namespace veltrane::engine {

// One change to the record: path stored with root, or (root empty) removed.
struct CloudChange {
  std::string Path;
  std::string Root;

  bool operator==(const CloudChange&) const = default;
};

struct CloudJournalContents {
  // The header names the snapshot and the bucket: the rest was read. False for an
  // empty or missing journal too; then nothing below is set.
  bool Matches = false;
  // In the order appended (a path changed twice comes twice; the later counts).
  std::vector<CloudChange> Changes;
  // The end of the header, and of the last whole frame: where the writer goes on.
  uint64_t HeaderEnd = 0;
  uint64_t GoodEnd = 0;
};

// Reads journal bytes that continue the snapshot with mark snapshot for bucket.
CloudJournalContents DecodeCloudJournal(std::string_view bytes, const index::SnapshotMark& snapshot,
                                        std::string_view bucket);

// The frame of one change, appended to out.
void AppendCloudChange(std::string& out, const CloudChange& change);

class CloudJournal {
 public:
  CloudJournal() = default;

  // Starts file afresh: the header is written to file + ".tmp" (0600), flushed and
  // renamed over any old journal.
  static base::Result<CloudJournal> Create(const std::string& file,
                                           const index::SnapshotMark& snapshot,
                                           std::string_view bucket);
  // Goes on after the journal read as contents (which must match): the file is cut
  // at its GoodEnd, dropping a torn or untrusted tail.
  static base::Result<CloudJournal> Resume(const std::string& file,
                                           const CloudJournalContents& contents);

  // Appends frames (AppendCloudChange) in one write, left to the kernel to flush:
  // losing them costs HEAD requests only. On failure the file is cut back.
  base::Status Append(std::string_view frames);

  bool IsOpen() const { return static_cast<bool>(fd_); }
  // The journal's length in bytes, and whether it holds any change.
  uint64_t Size() const { return size_; }
  bool HoldsChanges() const { return size_ > headerEnd_; }

 private:
  CloudJournal(base::Fd fd, uint64_t headerEnd, uint64_t size)
      : fd_(std::move(fd)), headerEnd_(headerEnd), size_(size) {}

  base::Fd fd_;
  uint64_t headerEnd_ = 0;
  uint64_t size_ = 0;
};

}  // namespace veltrane::engine
