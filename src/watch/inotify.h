// The inotify watcher (Linux): the kernel reports changes as they happen; the
// polling watcher stands in when inotify cannot be set up.
//
// Thread-safe as Watch and WatchBest are.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "watch/inotify_tree.h"
#include "watch/watcher.h"

namespace veltrane::watch {

// Starts an inotify watcher of root through calls. When inotify cannot start (no
// descriptor, the watch limit reached, the root refused) it starts the polling
// watcher instead, which fails when root cannot be read. With opts.force_polling
// it polls at once. WatchBest is this with the system's calls.
base::Result<std::unique_ptr<Watcher>> WatchInotify(const base::Ctx& ctx, const std::string& root,
                                                    const Options& opts, InotifyCalls calls);

}  // namespace veltrane::watch
