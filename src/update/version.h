// Version order for updates: which of two version texts is newer.
//
// Pure function; thread-safe.
#pragma once

#include <string_view>

namespace veltrane::update {

// Whether a is newer than b. Each version reads as three numbers: one leading "v" is
// dropped, everything from the first "-" is cut off, and the rest splits at "." into
// at most three parts (the third keeps any further dots). A part that is not a plain
// decimal number counts as 0, and so does a missing one. The first number that
// differs decides; all equal is not newer ("1.2.0-beta" is not newer than "1.2.0").
bool Newer(std::string_view a, std::string_view b);

}  // namespace veltrane::update
