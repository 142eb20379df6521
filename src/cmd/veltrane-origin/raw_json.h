// Finding a member's value in JSON text as the sender wrote it. The origin forwards a
// signal's "data" byte for byte instead of building a tree and writing it out again:
// the origin never needs to understand the data, and rewriting it would cost a walk of
// its whole depth and change its spelling (key order, numbers, escapes).
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace veltrane::origin {

// The raw text of the value of the top-level member KEY of OBJECT, without the
// whitespace around it. OBJECT must be text that base::ParseJson accepted; keys are
// compared after their escapes are decoded, and of repeated keys the last one counts
// (as it does for the parser). nullopt when OBJECT is not an object or has no such key.
std::optional<std::string_view> RawMember(std::string_view object, std::string_view key);

}  // namespace veltrane::origin
