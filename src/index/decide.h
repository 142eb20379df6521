// Decide: whether a remote entry for a path beats this device's record of it.
//
// The decision reads only the two entries, so the two devices holding the two sides
// reach mirror-image outcomes, and name a conflict copy identically, without any
// exchange beyond their indexes. Pure function; thread-safe.
#pragma once

#include <optional>

#include "index/entry.h"

namespace veltrane::index {

enum Action : int {
  KeepLocal = 0,     // this device's record stands
  FetchRemote = 1,   // fetch the remote content (or apply the remote deletion)
  MergeVersion = 2,  // same outcome on both sides; store the carried version only
  Conflict = 3,      // both changed: the loser is kept as a conflict copy
};

struct Decision {
  index::Action Action = KeepLocal;
  index::Version Version;   // the version vector the outcome carries
  index::Entry Entry;       // the entry to store or to fetch
  bool RemoteWins = false;  // for Conflict: the remote content takes the path
  index::Entry Conflict;    // for Conflict: the losing content at its conflict path
};

// Decides remote (already Valid) against local, this device's record of the same
// path (possibly a tombstone), or none.
Decision Decide(const std::optional<Entry>& local, const Entry& remote);

}  // namespace veltrane::index
