// The scanner: brings a folder's index in line with the disk.
//
// A full scan walks the folder; a path scan looks at the paths a change watcher
// reported. Files are taken in only once they have settled (two looks at least the
// settle time apart saw the same size and mtime); a changed file is hashed and
// stored with this device's counter bumped; a vanished file becomes a tombstone,
// also only once its absence has settled. Walks never follow symbolic links.
//
// Thread-safety: scans of one folder may run concurrently; each takes the folder's
// lock only inside its index operations, never while reading or hashing a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "index/entry.h"
#include "index/folder.h"

namespace veltrane::index {

// The file scans keep at the root, so that an emptied mount point is told from a
// folder whose files were deleted.
inline constexpr std::string_view kRootMarker = ".trelm-sync-root";

struct ScanOptions {
  std::string Root;        // the folder's directory
  std::string DeviceID;    // counter bumped in version vectors
  std::string DeviceName;  // stamped into By
  std::chrono::milliseconds Settle{500};
  // Unix ms, read once when a scan starts; none: the wall clock. Tests control it.
  std::function<int64_t()> Clock;
  // Optional: once done, the scan stops (between files and between pieces).
  base::Ctx Cancel;
  // Optional: called with the root and piece hashes of every file the scan hashed
  // and recorded, outside the folder's lock (the content's piece list is known
  // here, so nobody need read the file again for it).
  std::function<void(const std::string& root, const std::vector<std::string>& hashes)> OnHashed;
  // The device (st_dev) the root was last found on with its marker; 0: unknown.
  uint64_t RootDev = 0;
};

// Paths of one kind that a folder holds and that are never synced.
struct Skipped {
  enum class Reason {
    kName,      // a name some supported file system cannot hold (":", "con.txt", ...)
    kLong,      // a path longer than any path may be
    kLink,      // a symbolic link
    kEmptyDir,  // a directory with nothing in it (directories travel with their files)
  };
  Reason Why = Reason::kName;
  int64_t Count = 0;
  std::vector<std::string> First;  // the first few paths met (directories end in "/")
};

struct ScanResult {
  std::vector<Record> Changed;  // records stored by the scan, in the order stored
  int Unsettled = 0;            // files or paths seen changing, or failing to hash
  // For a full scan: the error that ended it early (root unreadable, cancelled).
  // Changed still lists what was stored before; no deletion was recorded.
  base::Status Status;
  // The root is missing or has vanished (see above): nothing was recorded.
  bool Vanished = false;
  // The device the root is on, when the scan found it in place; else 0.
  uint64_t RootDev = 0;
  // For a full scan of a whole folder that ran to its end: what it left out, one
  // element per reason found. None for other scans.
  std::optional<std::vector<Skipped>> LeftOut;
};

// A full scan of the folder (or of its limited paths).
ScanResult Scan(Folder& folder, const ScanOptions& opts);

// Looks at the given paths (relative, "/"-separated) and, for a directory, at
// everything below it. Paths that fail CleanPath are passed over.
ScanResult ScanPaths(Folder& folder, const ScanOptions& opts,
                     const std::vector<std::string>& paths);

}  // namespace veltrane::index
