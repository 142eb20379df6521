// SanitizeName: a folder's name made into a name the disk and the bucket can hold.
//
// An accepted folder gets a directory by this name, and the cloud mirror stores a
// folder's objects under it. A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::engine {

// The offered folder name made safe as a directory name (at most 80 bytes): control
// characters and / \ : * ? < > | " become '_', a longer name is cut at a character
// boundary, and an empty name, "." or ".." becomes "Shared".
std::string SanitizeName(std::string_view name);

}  // namespace veltrane::engine
