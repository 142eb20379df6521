// The pieces of the Linux installer, open to tests: placing the executable file and
// the text of the autostart and menu entries.
//
// Thread-safety: pure functions, except PlaceFile, which works on the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/install.h"

namespace veltrane::platform {

// One argument of a desktop entry's Exec key, as the line holds it: quoted with double
// quotes when it holds a reserved character (inside them "\"", "`", "$" and "\" get a
// backslash), "%" doubled, and then the string escapes of the entry format applied
// ("\" doubled again, line ends as "\n").
std::string DesktopExecArg(std::string_view arg);

// The autostart entry that starts exe with "--background" at sign-in.
std::string AutostartEntry(const std::string& exe, const std::string& profile);
// The menu entry that opens the program (its settings page) from exe.
std::string MenuEntry(const std::string& exe, const std::string& profile);

// Copies the executable src to target unless target already carries a version not
// older than places.Version: the copy is written beside target under a temporary name,
// flushed, and renamed over target, so target is the old or the new file, never part
// of one. The path to use from now on (target in both cases).
base::Result<std::string> PlaceFile(const std::string& src, const std::string& target,
                                    const InstallPlaces& places);

}  // namespace veltrane::platform
