#include "app/room_code.h"

#include "base/random.h"

namespace veltrane::app {

namespace {

// The last moment at which a 10-character legacy code may still be typed in.
constexpr int64_t kLegacyEntryEndMs = 1801440000000;  // 2027-02-01T00:00:00Z

std::string RoomCode(size_t n) {
  std::string out;
  out.reserve(n + 2);
  while (out.size() < n) {
    std::string bytes = base::RandomBytes(n - out.size());
    for (unsigned char b : bytes) {
      if (b >= 248) continue;  // 248 = 8 * 31: keeps every character equally likely
      out += kRoomAlphabet[b % 31];
    }
  }
  return out + RoomCheck(out);
}

int CharValue(char c) {
  auto pos = kRoomAlphabet.find(c);
  if (pos != std::string_view::npos) return static_cast<int>(pos);
  if (c >= '0' && c <= '9') return (c - '0') % 31;
  if (c >= 'a' && c <= 'z') return (c - 'a' + 10) % 31;
  if (c >= 'A' && c <= 'Z') return (c - 'A' + 10) % 31;
  return 0;
}

bool PlainChars(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string NewRoomCode() {
  return RoomCode(10);
}
std::string NewShareCode() {
  return RoomCode(20);
}

std::string RoomCheck(std::string_view s) {
  uint64_t first = s.size() % 31;
  uint64_t second = 0;
  uint64_t power = 1;  // 3^(k-1) mod 31
  for (size_t i = 0; i < s.size(); i++) {
    uint64_t c = static_cast<uint64_t>(CharValue(s[i]));
    first = (first + (i + 1) % 31 * c) % 31;
    second = (second + power * c) % 31;
    power = power * 3 % 31;
  }
  return {kRoomAlphabet[first], kRoomAlphabet[second]};
}

bool ValidRoom(std::string_view code) {
  if (code.size() < 8 || code.size() > 34 || !PlainChars(code)) return false;
  return code.substr(code.size() - 2) == RoomCheck(code.substr(0, code.size() - 2));
}

bool LegacyRoom(std::string_view code) {
  if (code.size() < 8 || code.size() > 32 || !PlainChars(code)) return false;
  if (code.size() == 12 || code.size() == 22) return false;
  return !ValidRoom(code);
}

std::string MigrateRoom(std::string_view code) {
  if (LegacyRoom(code)) return std::string(code) + RoomCheck(code);
  return std::string(code);
}

std::string EnteredRoom(std::string_view code, int64_t nowMs) {
  if (ValidRoom(code)) return std::string(code);
  if (code.size() == 10 && LegacyRoom(code) && nowMs < kLegacyEntryEndMs) {
    return MigrateRoom(code);
  }
  return "";
}

}  // namespace veltrane::app
