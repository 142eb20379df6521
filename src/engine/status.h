// StatusReport: the engine's report for the settings page, with the parts it is
// made of. Plain values: a copy belongs to its holder, no locking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/scan.h"

namespace veltrane::engine {

struct DeviceStatus {
  std::string Name;
  bool Relayed = false;
};

// Paths of one kind that a folder holds and never syncs.
struct LeftOutStatus {
  // "name": a name some file system cannot hold; "long": a path too long;
  // "link": a symbolic link; "emptyDir": an empty directory.
  std::string Reason;
  int64_t Count = 0;
  std::vector<std::string> Names;  // the first few paths, in path order
};

// The reason's name in LeftOutStatus.
std::string LeftOutReason(index::Skipped::Reason why);

struct FolderStatus {
  std::string ID;
  std::string Name;
  std::string Path;
  int64_t Files = 0;      // live records
  int64_t Pending = 0;    // queued transfers
  int64_t Incoming = 0;   // files announced by others plus this device's own
  int64_t NeedFiles = 0;  // files still to download
  int64_t NeedBytes = 0;  // bytes still to download
  int64_t Rate = 0;       // bytes per second downloaded into the folder lately
  // Why a download into the folder failed its last attempt ("<path>: <error>"),
  // for one of the files still failing; empty when none is.
  std::string Error{};
  // The root is missing, or empty or on another drive without its marker: nothing
  // is taken from it or written into it until it is back.
  bool Vanished = false;
  // Paused by itself or with the whole program: nothing is sent or taken.
  bool Paused = false;
  // A file whose download found the disk full, for one of them; empty when none.
  std::string DiskFull{};
  // Files the last full scan found and could not sync, by reason.
  std::vector<LeftOutStatus> LeftOut{};
};

struct CloudStatus {
  bool Enabled = false;
  int64_t Stored = 0;
  int64_t Pending = 0;
  std::string Error;  // left out when empty
  int64_t Incoming = 0;
};

struct StatusReport {
  std::vector<DeviceStatus> Devices;  // sorted by name
  std::vector<FolderStatus> Folders;  // in folder-list order
  int64_t Pending = 0;
  int64_t RelayUsed = 0;
  int64_t RelayLimit = 0;
  CloudStatus Cloud;
  uint64_t Served = 0;
  uint64_t ServedBytes = 0;
  bool Paused = false;  // the whole program

  // The JSON object with the keys "devices", "folders", "pending", "relayUsed",
  // "relayLimit", "cloud", "served", "servedBytes" and "paused" (left out when false); empty lists
  // are null, and a folder's "error", "vanished", "paused", "diskFull" and "leftOut" are left out
  // when empty (false).
  std::string Json() const;
};

}  // namespace veltrane::engine
