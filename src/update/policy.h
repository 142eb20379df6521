// Whether this program updates itself.
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::update {

enum class Availability {
  kOn,
  kDevelopment,  // a version that contains "-dev"
  kProfile,      // a profile (a second installation for trying things out)
  kPackage,      // an executable that a system package installed: the package updates it
};

// Updates are off for a development version; under a profile unless test_mode (the
// VELTRANE_UPDATE_TEST variable) is set; and for an executable under one of
// package_dirs ("/usr/", "/opt/"), which the system's package manager owns.
Availability UpdatesFor(std::string_view version, bool profile, bool testMode, std::string_view exe,
                        const std::vector<std::string>& packageDirs);

}  // namespace veltrane::update
