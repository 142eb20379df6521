// Status: the engine's report for the settings page. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/scan.h"

namespace veltrane::engine {

struct DeviceStatus {
  std::string name;
  bool relayed = false;
};

// Paths of one kind that a folder holds and never syncs.
struct LeftOutStatus {
  // "name": a name some file system cannot hold; "long": a path too long;
  // "link": a symbolic link; "emptyDir": an empty directory.
  std::string reason;
  int64_t count = 0;
  std::vector<std::string> names;  // the first few paths, in path order
};

// The reason's name in LeftOutStatus.
std::string LeftOutReason(index::Skipped::Reason why);

struct FolderStatus {
  std::string id;
  std::string name;
  std::string path;
  int64_t files = 0;      // live records
  int64_t pending = 0;    // queued transfers
  int64_t incoming = 0;   // files announced by others plus this device's own
  int64_t needFiles = 0;  // files still to download
  int64_t needBytes = 0;  // bytes still to download
  int64_t rate = 0;       // bytes per second downloaded into the folder lately
  // Why a download into the folder failed its last attempt ("<path>: <error>"),
  // for one of the files still failing; empty when none is.
  std::string error{};
  // The root is missing, or empty or on another drive without its marker: nothing
  // is taken from it or written into it until it is back.
  bool vanished = false;
  // A file whose download found the disk full, for one of them; empty when none.
  std::string diskFull{};
  // Files the last full scan found and could not sync, by reason.
  std::vector<LeftOutStatus> leftOut{};
};

struct CloudStatus {
  bool enabled = false;
  int64_t stored = 0;
  int64_t pending = 0;
  std::string error;  // left out when empty
  int64_t incoming = 0;
};

struct Status {
  std::vector<DeviceStatus> devices;  // sorted by name
  std::vector<FolderStatus> folders;  // in folder-list order
  int64_t pending = 0;
  int64_t relayUsed = 0;
  int64_t relayLimit = 0;
  CloudStatus cloud;
  uint64_t served = 0;
  uint64_t servedBytes = 0;

  // The JSON object with the keys "devices", "folders", "pending", "relayUsed",
  // "relayLimit", "cloud", "served", "servedBytes"; empty lists are null, and a
  // folder's "error", "vanished", "diskFull" and "leftOut" are left out when empty
  // (false).
  std::string Json() const;
};

}  // namespace veltrane::engine
