// UploadLedger: what the "edit" folders of one engine take from members in a UTC day.
//
// A share link's visitors may offer new versions of its files. Each version costs the
// owner disk and spreads to every computer of the owner, so one link takes at most
// a number of versions and of bytes a day, and at most one conflict copy per path a
// day: a second version made alongside another on the same day is refused, and its
// visitor is told to start from the current one. The day's counts are kept in a small
// JSON file in the engine's state directory, so a restart does not reset them.
//
// Thread-safety: every method may be called from any thread; mu_ guards the counts.
// The file is written under mu_ (it is small and written only when a version counts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace veltrane::engine {

class UploadLedger {
 public:
  // Unix milliseconds of the wall clock; tests pass their own.
  using Clock = std::function<int64_t()>;
  struct Limits {
    int64_t Versions = 100;             // new versions a day
    int64_t Bytes = int64_t{10} << 30;  // their bytes a day (10 GiB)
  };
  enum class Verdict {
    kTaken,         // counted (or counted before)
    kConflictUsed,  // the path had its conflict copy today
    kOverLimit,     // the day's versions or bytes are used up
  };

  // file empty: nothing is saved. A missing or unreadable file starts empty.
  UploadLedger(std::string file, Limits limits, Clock clock = {});

  // A version of path with content root and size that folder is about to take;
  // conflict: taking it makes a conflict copy. A version once taken is taken again
  // without counting (the same decision is made again after a reconnect); refused
  // ones count nothing.
  Verdict Take(std::string_view folder, std::string_view path, std::string_view root, int64_t size,
               bool conflict) EXCLUDES(mu_);

 private:
  void rollLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);

  base::Mutex mu_;
  const std::string file_;
  const Limits limits_;
  const Clock clock_;
  std::string day_ GUARDED_BY(mu_);
  int64_t versions_ GUARDED_BY(mu_) = 0;
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  std::set<std::string> taken_ GUARDED_BY(mu_);  // folder "\0" root
  // Folder "\0" path -> root.
  std::map<std::string, std::string> conflicts_ GUARDED_BY(mu_);
};

}  // namespace veltrane::engine
