// Batch: one report of the change watcher.
//
// A plain value; safe to move between threads.
#pragma once

#include <string>
#include <vector>

namespace veltrane::watch {

struct Batch {
  // Paths relative to the watched root, "/"-separated, each once, sorted in byte order.
  std::vector<std::string> Paths;
  // The receiver should run a full scan instead of looking at Paths (events were lost).
  bool Rescan = false;
};

}  // namespace veltrane::watch
