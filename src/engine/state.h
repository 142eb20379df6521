// The engine's per-folder and per-peer state.
//
// FolderState: cfg and index are fixed once made (the index has its own lock);
// Mu guards Incoming, Recheck, RecheckDue, LastSent and LeftOut. PeerState: its fields are
// guarded by the lock of the peer table that made it; peer is fixed. The two locks and the
// index's lock are never held together.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "engine/config.h"
#include "index/entry.h"
#include "index/folder.h"
#include "index/scan.h"
#include "room/peer.h"

namespace veltrane::engine {

// A version vector as log text: "device:counter" pairs separated by commas.
inline std::string VersionText(const index::Version& v) {
  std::string out;
  for (const auto& [dev, n] : v) {
    if (!out.empty()) out.push_back(',');
    out += dev + ":" + std::to_string(n);
  }
  return out;
}

struct FolderState {
  FolderConfig Cfg;
  std::shared_ptr<index::Folder> Index;

  base::Mutex Mu;
  // Remote device id -> the files it last announced as incoming.
  std::map<std::string, std::vector<index::Incoming>> Incoming GUARDED_BY(Mu);
  std::set<std::string> Recheck GUARDED_BY(Mu);  // paths to scan again once settled
  // The pending recheck, if any.
  std::optional<base::TimePoint> RecheckDue GUARDED_BY(Mu);
  std::vector<index::Incoming> LastSent GUARDED_BY(Mu);  // the incoming list announced last
  // Bytes downloaded into this folder since the engine started (for the rate).
  mutable std::atomic<int64_t> Received{0};
  // Set by the folder's scans: its root is missing or has vanished (index::Scan),
  // so nothing is written into it; and the device its root was last found on.
  std::atomic<bool> Vanished{false};
  std::atomic<uint64_t> RootDev{0};
  // The folder's own pause (Cfg.Paused at the start, then Engine::Pause), and the
  // whole program's, which the engine shares with every folder.
  std::atomic<bool> Paused{false};
  std::shared_ptr<const std::atomic<bool>> AllPaused;
  // What the last whole full scan left out.
  std::vector<index::Skipped> LeftOut GUARDED_BY(Mu);

  // Paused by itself or with the whole program: it neither sends changes (index
  // answers, announcements, pieces) nor takes them (index merges, downloads).
  bool IsPaused() const { return Paused.load() || (AllPaused && AllPaused->load()); }
  // Whether a change from other devices to path (a deletion or not) is taken here.
  bool Takes(std::string_view path, bool deletion) const;
  // The folder path joined with a relative path.
  std::string Full(std::string_view rel) const;
};

// What one member has announced of one file (filled by the piece protocol).
struct Holding {
  bool All = false;
  std::set<int> Bits;
};

struct PeerState {
  std::shared_ptr<room::Peer> Peer;
  std::string Device;                          // empty until its folder list arrives
  std::string Name;                            // its device name
  std::set<std::string, std::less<>> Folders;  // folder ids both sides hold
  // Content roots its device announced. Shared by every connection of one device
  // (the engine keeps it), so that a member that reconnects is known at once to
  // hold what it held; the piece list check catches content it no longer has.
  std::shared_ptr<std::set<std::string>> Roots = std::make_shared<std::set<std::string>>();
  std::map<std::string, Holding> Have;  // file id -> holding
  bool Web = false;                     // a browser visitor
};

}  // namespace veltrane::engine
