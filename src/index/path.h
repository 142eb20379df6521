// Path rules of an index: which relative paths may exist, how conflict copies are
// named, and which file names the scanner leaves out. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::index {

// The trash folder and every other name that begins with this belong to the engine.
inline constexpr std::string_view kReservedPrefix = ".trelm-sync";
// Downloads in progress end with this.
inline constexpr std::string_view kPartSuffix = ".trelmsync-part";
inline constexpr size_t kMaxPathBytes = 400;
// The longest file name (one path element) the supported file systems hold.
inline constexpr size_t kMaxNameBytes = 255;

// p unchanged when it is a plain relative path that every supported file system can
// hold, else "index: path is not a plain relative path". Paths must also be valid
// UTF-8, because they are stored and sent as JSON text.
base::Result<std::string> CleanPath(std::string_view p);
// The test of CleanPath without a copy, for the scanner's per-file use.
bool IsCleanPath(std::string_view p);
// The test CleanPath applies to each "/"-separated element.
bool IsCleanElement(std::string_view e);

// The name of the copy that keeps the losing side of a conflict:
// "dir/stem (衝突 <by> <YYYY-MM-DD HHMM>)ext", with at (Unix ms) printed in UTC.
std::string ConflictPath(std::string_view path, std::string_view by, int64_t atMs);

// The part file that a download of path is written into, beside the target:
// "<name>.trelmsync-part", or where that would be longer than kMaxNameBytes, the
// name cut at a character boundary, "~", 16 characters of a hash of the whole name
// and the suffix. The same path always yields the same part file, so that a
// download resumes after a restart; both forms are Ignored.
std::string PartPath(std::string_view path);

// True for base names the scanner never indexes: downloads in progress, "~$" lock
// files, "thumbs.db", "desktop.ini", ".ds_store" and "*.tmp" (case-insensitive).
bool Ignored(std::string_view name);

}  // namespace veltrane::index
