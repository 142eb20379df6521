// Swarm: downloads a file into a part file from several members at once, a few
// pieces in flight per member, every piece checked against the file's piece list
// before it is written. Part files outlive an interrupted attempt: the pieces they
// hold are remembered (or found again by their hashes) and a fresh part file
// starts with the pieces of the file's current copy that the new version still
// holds, so that only changed pieces travel. Downloads from the storage bucket use
// the same part-file state.
//
// Thread-safety: every public method may be called from any thread. A download's
// own lock (Download::mu) comes before the peer table's and the relay meter's;
// mu_ guards the remembered part files only and is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task_set.h"
#include "engine/peer_table.h"
#include "engine/pieces.h"
#include "engine/relay_meter.h"
#include "engine/state.h"
#include "index/entry.h"
#include "pcp/digest.h"

namespace veltrane::engine {

// The state of one download into a part file; mu guards everything below it.
struct Download {
  base::Ctx Ctx;
  index::Entry Entry;
  std::string FileID;
  int64_t Count = 0;
  std::vector<std::string> Hashes;  // empty for a one-piece file: the root checks it

  // True when data is piece i of the file.
  bool Matches(int64_t i, std::string_view data) const {
    std::string h = pcp::PieceHash(data);
    if (Hashes.empty()) {
      auto root = pcp::Root({h});
      return Count == 1 && i == 0 && root && *root == Entry.Root;
    }
    return h == Hashes[static_cast<size_t>(i)];
  }
  std::string PartFull;
  const FolderState* Folder = nullptr;
  base::Fd File;
  // The part file of a large file opened again for writes past the page cache
  // (none where the file system has no such writes); pieces of a whole number of
  // blocks go through it, the others through file.
  base::Fd Direct;
  std::atomic<bool> DirectFailed{false};

  base::Mutex Mu;
  base::CondVar Cv;
  std::vector<uint8_t> Held GUARDED_BY(Mu);
  std::vector<uint8_t> InFlight GUARDED_BY(Mu);
  std::set<std::string> Started GUARDED_BY(Mu);
  int64_t Missing GUARDED_BY(Mu) = 0;
  int Running GUARDED_BY(Mu) = 0;
  std::optional<base::Error> LastErr GUARDED_BY(Mu);
  bool Stop GUARDED_BY(Mu) = false;

  base::TaskSet Workers;  // last: joined before the state above goes
};

class Swarm {
 public:
  struct Hooks {
    engine::Pieces* Pieces = nullptr;  // outlives the swarm
    std::shared_ptr<PeerTable> Peers;
    std::shared_ptr<RelayMeter> Relay;  // none: no allowance is kept
    // n more bytes of the entry were written into its part file.
    std::function<void(const FolderState&, const index::Entry&, int64_t n)> Progress;
    base::Logger Log;
  };

  explicit Swarm(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The members that may have content with this root, direct ones first.
  std::vector<std::shared_ptr<PeerState>> Sources(const std::string& root) const;
  // Downloads the entry's content from members (and any that come to hold it
  // meanwhile) into the part file at part_rel, flushed when complete.
  base::Status Fetch(const base::Ctx& ctx, std::vector<std::shared_ptr<PeerState>> members,
                     const FolderState& folder, const std::string& partRel,
                     const index::Entry& entry) EXCLUDES(mu_);
  // Opens (or makes) the part file of d and marks the pieces it already holds;
  // d's entry, file id, count, hashes and partFull are set.
  base::Status OpenPartial(Download& d, const FolderState& folder, const std::string& partRel)
      EXCLUDES(mu_);
  // Remembers which pieces a part file holds; an empty root forgets it.
  void Remember(const std::string& part, const std::string& root, const std::vector<uint8_t>& held)
      EXCLUDES(mu_);

 private:
  struct Source;
  void worker(Download& d, const std::shared_ptr<Source>& src) EXCLUDES(d.Mu);
  bool sourceHas(const Download& d, const Source& src, int64_t piece) const;
  std::shared_ptr<Source> makeSource(const Download& d, const std::shared_ptr<PeerState>& p) const;
  // A fresh part file takes every piece of the file's current copy that the new
  // piece list still holds (checked by hashing what is read), marking it in held.
  void reuseOldPieces(Download& d, const FolderState& folder, std::vector<uint8_t>& held);

  const Hooks hooks_;
  struct PartialState {
    std::string Root;
    std::vector<uint8_t> Held;
  };
  mutable base::Mutex mu_;
  // Part file path -> what it holds.
  std::map<std::string, PartialState> partials_ GUARDED_BY(mu_);
};

}  // namespace veltrane::engine
