// Entry, Record and Incoming: what one device knows of one path.
//
// An Entry travels between devices; a Record is an Entry as this device stores it,
// with the folder sequence number of its last change and the file's local
// modification time. Plain values; copying one copies its version vector too.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "index/version.h"

namespace veltrane::index {

// The permission bits an entry carries.
inline constexpr uint32_t kModeBits = 0777;

struct Entry {
  std::string Path;        // relative, "/"-separated, obeys CleanPath
  int64_t Size = 0;        // bytes; 0 in a deletion made here
  int64_t Mtime = 0;       // Unix ms of the content as its author saw it
  std::string Root;        // content root (43 characters); empty when deleted
  int64_t PieceSize = 0;   // piece size used for Root; 0 when deleted
  bool Deleted = false;    // a tombstone
  index::Version Version;  // version vector of this content
  std::string By;          // device name of the author, for conflict copies
  // The file's permission bits (rwx of owner, group and others); 0: not known (an
  // older device), and the receiving side leaves its own default.
  uint32_t Mode = 0;

  bool operator==(const Entry&) const = default;
};

struct Record : Entry {
  uint64_t Seq = 0;        // folder sequence number of the last store
  int64_t LocalMtime = 0;  // this device's on-disk mtime (Unix ms) when last reconciled

  bool operator==(const Record&) const = default;
};

// A file still being written on some device.
struct Incoming {
  std::string Path;
  int64_t Size = 0;

  bool operator==(const Incoming&) const = default;
};

// Both deleted, or both live with equal roots and sizes.
bool SameContent(const Entry& a, const Entry& b);

// The first failure of: CleanPath of Path; 1 to 64 devices in Version; a deletion, or
// Size >= 0 with a 43-character Root and PieceSize >= 1 MiB; Mode within 0777.
base::Status Valid(const Entry& e);

// Appends e as a compact JSON object with the keys "path", "size", "mtime", "root",
// "pieceSize", "deleted", "version", "by", "mode" in that order, empty ones left out
// (readers that do not know "mode" pass over it).
void AppendEntryJson(std::string& out, const Entry& e);
// Appends r as an entry object followed by "seq" and "localMtime" (left out when 0).
void AppendRecordJson(std::string& out, const Record& r);

// Reads an entry object as AppendEntryJson writes it; unknown keys are ignored, a
// missing key leaves its zero value, a value of the wrong type is an error.
base::Result<Entry> DecodeEntry(const base::Json& obj);

}  // namespace veltrane::index
