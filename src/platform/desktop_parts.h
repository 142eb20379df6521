// Pieces that the macOS and Linux desktop forms share: the message line on standard
// output, the "no chooser here" error, trimming of tool output.
//
// Thread-safety: all functions may be called from any thread; PrintLine writes the
// whole line with one call so that lines from two threads do not interleave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace veltrane::platform::parts {

// Writes message and a line end to standard output and flushes it.
void PrintLine(std::string_view message);

// The error a chooser returns when it cannot ask: the text alone (the settings page
// shows it), with why logged as a warning.
base::Error NoChooser(std::string_view text, const base::Logger& log, const base::Error& why);

// The lines of text, without their line ends and without empty lines.
std::vector<std::string> NonEmptyLines(std::string_view text);

}  // namespace veltrane::platform::parts
