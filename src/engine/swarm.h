// The state of one download into a part file, shared by the swarm download's
// workers and by downloads from the storage bucket: the file's piece list, the
// part file and which pieces it holds. Internal to the transfers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "engine/safe_fs.h"
#include "engine/state.h"
#include "engine/transfers.h"
#include "index/entry.h"
#include "pcp/digest.h"

namespace veltrane::engine {

// The shared state of one swarm download; mu guards everything below it.
struct Transfers::Swarm {
  base::Ctx ctx;
  index::Entry entry;
  std::string fileId;
  int64_t count = 0;
  std::vector<std::string> hashes;  // empty for a one-piece file: the root checks it

  // True when data is piece i of the file.
  bool Matches(int64_t i, std::string_view data) const {
    std::string h = pcp::PieceHash(data);
    if (hashes.empty()) {
      auto root = pcp::Root({h});
      return count == 1 && i == 0 && root && *root == entry.Root;
    }
    return h == hashes[static_cast<size_t>(i)];
  }
  std::string partFull;
  const FolderState* folder = nullptr;
  Fd file;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> held;
  std::vector<uint8_t> inFlight;
  std::set<std::string> started;
  int64_t missing = 0;
  int running = 0;
  std::optional<base::Error> lastErr;
  bool stop = false;

  base::TaskSet workers;  // last: joined before the state above goes
};

}  // namespace veltrane::engine
