// Where this installation keeps its state, and the profile that separates a
// second installation on the same account. Reads the environment; thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane::app {

// VELTRANE_PROFILE when it is non-empty and only a-z and 0-9; else "".
std::string Profile();

// LOCALAPPDATA when set, else the user's configuration directory ($XDG_CONFIG_HOME
// when it is an absolute path, else ~/.config), joined with "Veltrane" or
// "Veltrane-<profile>".
std::string DataDir();

// Creates dir (and missing parents) as the data directory, and makes it mode 0700
// also when it already exists: it holds the device key, secrets and logs, and an
// older or hand-made directory may be readable by others.
base::Status MakeDataDir(const std::string& dir);

// The user's home directory ($HOME, else the password database); "" when unknown.
std::string HomeDir();

// The computer's host name with surrounding white space removed; "" when unknown.
std::string HostName();

}  // namespace veltrane::app
