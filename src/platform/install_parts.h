// Pieces that the Linux and macOS installers share: versions of executables, entries
// written only when they change, removal that tolerates missing files.
//
// Thread-safety: pure functions or plain file operations; callable from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/install.h"

namespace veltrane::platform::parts {

// The version an executable file carries after VELTRANE_VERSION_MARK; nullopt when the
// file cannot be read or carries none.
std::optional<std::string> ExecutableVersion(const std::string& path);

// Orders dotted versions numerically ("0.10" > "0.9"); with equal numbers, a version
// with a "-" suffix ("0.7.1-dev") comes before the one without. <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

// Whether the copy at installed should stay rather than be replaced by version: it
// carries a version that is not older.
bool KeepInstalled(const std::string& installed, const std::string& version);

// Writes data to path (mode) unless it already holds exactly these bytes, creating its
// folder with dir_mode. Whether it wrote.
base::Result<bool> WriteIfChanged(const std::string& path, std::string_view data, mode_t mode,
                                  mode_t dirMode);

// Removes the file or link at path; a missing one is fine.
base::Status RemoveFile(const std::string& path);

// places.Rename, else ::rename.
int Rename(const InstallPlaces& places, const std::string& from, const std::string& to);

}  // namespace veltrane::platform::parts
