// Test support: run a test under a local time zone other than UTC, so that code
// which takes local time where it should take UTC gives a wrong answer instead of
// passing by luck on a machine set to UTC. Changes the process's TZ: use it only
// in tests that run no other threads reading the local time meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veltrane::testing {

// Nine hours ahead of UTC all year; a POSIX rule, so no time zone database is needed.
inline constexpr const char* kNineAheadOfUtc = "XYZ-9";

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz = kNineAheadOfUtc) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Whether local time now differs from UTC, which the tests rely on.
  static bool LocalDiffersFromUtc() {
    time_t t = 0;
    struct tm local {
    }, utc{};
    ::localtime_r(&t, &local);
    ::gmtime_r(&t, &utc);
    return local.tm_hour != utc.tm_hour || local.tm_mday != utc.tm_mday;
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace veltrane::testing
