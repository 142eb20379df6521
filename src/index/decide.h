// Decide: whether a remote entry for a path beats this device's record of it.
//
// The decision reads only the two entries, so the two devices holding the two sides
// reach mirror-image outcomes, and name a conflict copy identically, without any
// exchange beyond their indexes. Pure function; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "index/entry.h"

namespace veltrane::index {

enum class Action {
  kKeepLocal,     // this device's record stands
  kFetchRemote,   // fetch the remote content (or apply the remote deletion)
  kMergeVersion,  // same outcome on both sides; store the carried version only
  kConflict,      // both changed: the loser is kept as a conflict copy
};

// The action's name for logs: "keep-local", "fetch-remote", "merge-version", "conflict".
std::string_view ActionName(Action a);

struct Decision {
  index::Action Action = index::Action::kKeepLocal;
  index::Version Version;   // the version vector the outcome carries
  index::Entry Entry;       // the entry to store or to fetch
  bool RemoteWins = false;  // for kConflict: the remote content takes the path
  index::Entry Conflict;    // for kConflict: the losing content at its conflict path
};

// Decides remote (already Valid) against local, this device's record of the same
// path (possibly a tombstone), or none.
Decision Decide(const std::optional<Entry>& local, const Entry& remote);

}  // namespace veltrane::index
