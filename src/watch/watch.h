// Entry points of the change watcher.
//
// Watch polls a folder tree and reports the paths that changed between two polls;
// WatchBest uses the kernel's notifications where there are any (inotify on Linux)
// and polls otherwise. Both are thread-safe; each call makes an independent watcher.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "watch/watcher.h"

namespace veltrane::watch {

// Starts a polling watcher of root. Fails when the first snapshot of root cannot be
// taken. The stream closes when ctx ends.
base::Result<std::unique_ptr<Watcher>> Watch(const base::Ctx& ctx, const std::string& root,
                                             const Options& opts = {});

// Starts the best watcher available for root: kernel notifications when they can
// be set up for the whole tree, the polling watcher otherwise. Fails when root
// cannot be watched at all.
base::Result<std::unique_ptr<Watcher>> WatchBest(const base::Ctx& ctx, const std::string& root,
                                                 const Options& opts = {});

}  // namespace veltrane::watch
