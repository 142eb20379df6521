// Room codes and share codes: lower-case letters and digits from a 31-character
// alphabet, with two check characters that catch typing mistakes (not a protection).
// Pure functions apart from the random draw; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrane::app {

// The alphabet: a-z and 2-9 without i, l, o (and without 0 and 1).
inline constexpr std::string_view kRoomAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// 10 random characters plus the two check characters (12 in all).
std::string NewRoomCode();
// 20 random characters plus the two check characters (22 in all).
std::string NewShareCode();
// The two check characters of s (s without check characters).
std::string RoomCheck(std::string_view s);
// 8 to 34 characters of a-z/0-9 whose last two are the check of the rest.
bool ValidRoom(std::string_view code);
// An older code without check characters: 8 to 32 characters of a-z/0-9, neither
// 12 nor 22 long, and not valid.
bool LegacyRoom(std::string_view code);
// A legacy code with its check appended; any other code unchanged.
std::string MigrateRoom(std::string_view code);
// A typed code (already normalised): a valid code as it is; a 10-character legacy
// code migrated while now_ms is before 2027-02-01 00:00 UTC; otherwise "".
std::string EnteredRoom(std::string_view code, int64_t nowMs);

}  // namespace veltrane::app
