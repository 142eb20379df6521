// Scrub: removes what is private from the text of an error report.
//
// Paths, addresses, e-mails, URLs and IP addresses are replaced by placeholders
// first, so that a private word found inside a path cannot cut the path short and
// leave its file name behind. Then the user's own words (device name, room, folders,
// storage settings) become "<hidden>", the values of attributes that name places or
// secrets (room=, path=, key=, ...) become "<hidden>", and identifiers of 16 or more
// letters and digits become "<id>". The text of every attribute goes through all of
// it, err= included: an error keeps its wording but loses its paths and addresses.
//
// Pure and thread-safe; the patterns are compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::report {

// The text without private words and without anything that looks like a path,
// address, e-mail, IP address or identifier. Words of two bytes or fewer (after
// trimming white space) are not replaced on their own.
std::string Scrub(std::string_view text, const std::vector<std::string>& words);

}  // namespace veltrane::report
