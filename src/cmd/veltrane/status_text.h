// The settings API's state body in words, as the settings page shows it, for the
// command line: the status, the folder list and the share list. Keys that are
// absent or of another type read as empty. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace veltrane::cmd {

// This computer's name, the room, the network, the devices and how they connect, each
// folder's state, progress and problems, the share links and the program's error.
std::string StatusText(const base::Json& body);

// One entry per synced folder: its ID, name, state and path.
std::string FolderListText(const base::Json& body);

// One entry per share link: its ID, name, expiry (days left at nowMs), address and
// files.
std::string ShareListText(const base::Json& body, int64_t nowMs);

}  // namespace veltrane::cmd
