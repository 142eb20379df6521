// The stopped marker: a file in the data directory that records that the user
// ended the background program, so that a background start without the front does
// not bring it back. Only its presence counts. Thread-safe.
#pragma once

#include <string>

namespace veltrane::app {

// Writes the marker (errors ignored).
void MarkStopped(const std::string& dir);
// Removes the marker (errors ignored).
void ClearStopped(const std::string& dir);
// True when the marker exists.
bool Stopped(const std::string& dir);

}  // namespace veltrane::app
