// The error reporter's files in the data directory: the marker that turns reports
// off, the installation's report id, and the tail of the log sent with each report.
//
// Thread-safe as far as the file system is. Within a process the report id is made
// once; two processes that create it at the same time may both write it, and the
// last write wins (only one background program runs per data directory).
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane::report {

// The marker's name and text.
inline constexpr const char* kOffMarker = "no-error-reports";
inline constexpr const char* kOffText = "Error reports are turned off on this computer.\n";

// True when the marker is in dir: reports are off.
bool Off(const std::string& dir);
// Writes the marker (mode 0600) when off is set, else removes it (a missing marker
// is fine).
base::Status SetOff(const std::string& dir, bool off);

// This installation's report id: the 22 characters kept in dir/report-id, or a new
// id of 11 random bytes in lower-case hexadecimal, written there (mode 0600; a
// failed write still gives the id).
std::string InstallID(const std::string& dir);

// The last lines of the log at path: at most 80 lines from its last 24 KiB, without
// the first line of the window when the file was longer (it may be cut). Empty when
// path is empty or cannot be read.
std::string LogTail(const std::string& path);

}  // namespace veltrane::report
