// Version vectors: device id -> counter, a missing device counting as 0.
//
// Every operation returns a new map and leaves its inputs alone. Pure functions;
// thread-safe. std::map keeps device ids in ascending byte order, the order in
// which they are written to files and messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::index {

using Version = std::map<std::string, uint64_t>;

// The largest counter a version vector may hold: 2^53, the largest integer every
// JSON reader takes exactly. A peer's larger counter is refused, so that nobody can
// push a device's counter to where the next edit would wrap.
inline constexpr uint64_t kMaxCounter = uint64_t{1} << 53;

// Results of Compare.
inline constexpr int kEqual = 0;       // no counter of either is greater
inline constexpr int kNewer = 1;       // a has a greater counter, b none
inline constexpr int kOlder = 2;       // b has a greater counter, a none
inline constexpr int kConcurrent = 3;  // each has a greater counter

// A copy of v (an absent vector yields an empty one).
Version Clone(const Version* v);
inline Version Clone(const Version& v) {
  return v;
}
// For every device of a or b, the larger counter.
Version Merge(const Version& a, const Version& b);
// kEqual, kNewer (a is newer), kOlder (b is newer) or kConcurrent.
int Compare(const Version& a, const Version& b);
// True when every counter of v is at most kMaxCounter.
bool CountersInRange(const Version& v);
// v with device's counter increased by 1 (a missing counter becomes 1); none when
// that counter would pass kMaxCounter.
std::optional<Version> Bump(const Version& v, std::string_view device);

}  // namespace veltrane::index
