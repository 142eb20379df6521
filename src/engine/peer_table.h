// PeerTable: the engine's sync members and what each has announced, behind one
// lock of its own. The protocol fills it (hello, folders, content roots) and the
// transfers read it (who holds what) and record holdings, without either taking
// the other's lock.
//
// Thread-safety: every method may be called from any thread. The table's lock
// guards the map, the device roots and the mutable fields of every PeerState it
// made (device, name, folders, roots, have, web); it is never held while calling
// out, so it may be taken under any other engine lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "engine/piece_messages.h"
#include "engine/state.h"
#include "room/peer.h"

namespace veltrane::engine {

class PeerTable {
 public:
  // Files in one member's holdings; announcements beyond it are not kept.
  static constexpr size_t kMaxHolding = 20000;

  // A new connection's state; it replaces any state kept under the same member id.
  std::shared_ptr<PeerState> Add(const std::shared_ptr<room::Peer>& peer) EXCLUDES(mu_);
  // Forgets the member, if the state kept under its id is this connection's.
  void Remove(const std::shared_ptr<room::Peer>& peer) EXCLUDES(mu_);
  std::shared_ptr<PeerState> Find(std::string_view id) const EXCLUDES(mu_);
  std::vector<std::shared_ptr<PeerState>> All() const EXCLUDES(mu_);

  // A folder list arrived: the device, its name and whether it is a browser. The
  // device's content roots are shared by all its connections. True for the
  // member's first folder list.
  bool Hello(PeerState& p, const std::string& device, const std::string& name, bool web)
      EXCLUDES(mu_);
  // Both sides hold the folder.
  void Joined(PeerState& p, const std::string& folderID) EXCLUDES(mu_);
  void AddRoots(const PeerState& p, const std::vector<std::string>& roots) EXCLUDES(mu_);
  std::string Device(const PeerState& p) const EXCLUDES(mu_);
  // A program (not a browser) that has sent its folder list.
  bool KnownProgram(const PeerState& p) const EXCLUDES(mu_);
  // The connections of the members that hold the folder.
  std::vector<std::shared_ptr<room::Peer>> InFolder(std::string_view folderID) const EXCLUDES(mu_);
  // Each member's device name (empty before its folder list) and connection.
  std::vector<std::pair<std::string, std::shared_ptr<room::Peer>>> Names() const EXCLUDES(mu_);

  // A "have" announcement: the whole file, some pieces, or none any more.
  void Have(PeerState& p, const HaveMsg& m) EXCLUDES(mu_);
  // The members whose device announced the root or that hold pieces of the file.
  std::vector<std::shared_ptr<PeerState>> Holders(const std::string& root,
                                                  const std::string& fileID) const EXCLUDES(mu_);
  // The member holds the whole content: its device announced the root, or it
  // announced every piece of the file.
  bool Whole(const PeerState& p, const std::string& root, const std::string& fileID) const
      EXCLUDES(mu_);
  bool HasPiece(const PeerState& p, const std::string& fileID, int64_t piece) const EXCLUDES(mu_);
  // The browsers among members.
  std::vector<std::shared_ptr<PeerState>> Browsers(
      const std::vector<std::shared_ptr<PeerState>>& members) const EXCLUDES(mu_);
  // A browser that announced the root or holds pieces of the file.
  bool BrowserHolds(const PeerState& p, const std::string& root, const std::string& fileID) const
      EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<PeerState>, std::less<>> peers_ GUARDED_BY(mu_);
  // Device id -> the content roots it announced, over all its connections.
  std::map<std::string, std::shared_ptr<std::set<std::string>>> deviceRoots_ GUARDED_BY(mu_);
};

}  // namespace veltrane::engine
