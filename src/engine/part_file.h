// What a download creates in a synced folder: the modes of its part file and of
// the directories made to hold it, and positioned writes and reads of that file.
//
// Pure functions over open descriptors (see base/safe_fs.h for the opening);
// thread-safe as far as the file system is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::engine {

// The mode of a directory made to hold a received file with permission bits
// file_mode (0: not known): the owner's rwx, and r-x for group or others only
// where the file is readable by them. A file kept from others is not shown to
// them through a directory that lists it either.
int DirModeFor(uint32_t fileMode);

// The mode a part file is made with: the owner's alone when the file's permission
// bits are known (they are set when it is installed), else unknown_mode.
inline int PartModeFor(uint32_t fileMode, int unknownMode) {
  return fileMode != 0 ? 0600 : unknownMode;
}

// Writes all of data at off, and starts writing it back to the disk.
base::Status WriteAt(int fd, std::string_view data, int64_t off);
// Reads exactly n bytes at off into buf; false on an error or an early end.
bool ReadAt(int fd, std::string& buf, int64_t n, int64_t off);

}  // namespace veltrane::engine
