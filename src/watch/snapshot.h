// Snapshot: what the polling watcher remembers of a tree between two polls.
//
// Plain values and pure functions; thread-safe as far as the file system is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::watch {

// What one walk saw of an entry. Directories keep size and time at zero, so a
// directory is reported only when it appears, vanishes or changes its kind.
struct Seen {
  int64_t Size = 0;
  int64_t Sec = 0;  // modification time, full resolution
  int64_t Nsec = 0;
  bool Dir = false;

  bool operator==(const Seen&) const = default;
};

// Relative "/"-separated path -> what was seen there; std::map keeps byte order.
using Snapshot = std::map<std::string, Seen>;

// Walks the tree below root without following symbolic links below it. The root
// itself is not recorded; entries whose status cannot be read and the contents of
// directories that cannot be listed are passed over. Fails when root cannot be
// listed, or with the context's error when ctx (optional) ends during the walk.
base::Result<Snapshot> TakeSnapshot(const std::string& root, const base::Ctx& ctx = nullptr);

// Paths that now holds and before lacks or holds differently, plus paths that
// before holds and now lacks; sorted in byte order, each once.
std::vector<std::string> Changed(const Snapshot& before, const Snapshot& now);

}  // namespace veltrane::watch
