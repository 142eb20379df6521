// File helpers for state files: whole-file reads, atomic writes, directories, times.
//
// All functions are thread-safe as far as the file system is. They are for the
// program's own state; writes inside a synced folder go through base/safe_fs.h,
// which refuses to pass through a symbolic link or leave the folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::base {

// Reads a whole file. A missing file is an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Writes data to path + ".tmp" (created with mode, truncated) and renames it over
// path, so that path holds either the old or the new content. With sync set, the
// data is flushed to stable storage before the rename.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       bool sync = false);

// Creates the directory and its missing parents with mode (existing ones are kept).
Status MkdirAll(const std::string& path, mode_t mode = 0700);

// Joins two path parts with one "/".
std::string JoinPath(std::string_view a, std::string_view b);
// The part after the last "/" (the whole path when there is none).
std::string_view BaseName(std::string_view path);
// The part before the last "/" ("" when there is none).
std::string_view DirName(std::string_view path);

// Unix milliseconds now, and of a timespec (truncated).
int64_t NowMillis();
int64_t TimespecMillis(const struct timespec& ts);

// Absolute path of the running executable with links resolved.
std::string ExecutablePath();

}  // namespace veltrane::base
