#include "engine/peer_table.h"

namespace veltrane::engine {

std::shared_ptr<PeerState> PeerTable::Add(const std::shared_ptr<room::Peer>& peer) {
  auto p = std::make_shared<PeerState>();
  p->Peer = peer;
  base::MutexLock lock(mu_);
  peers_[peer->ID()] = p;
  return p;
}

void PeerTable::Remove(const std::shared_ptr<room::Peer>& peer) {
  base::MutexLock lock(mu_);
  auto it = peers_.find(peer->ID());
  if (it != peers_.end() && it->second->Peer == peer) peers_.erase(it);
}

std::shared_ptr<PeerState> PeerTable::Find(std::string_view id) const {
  base::MutexLock lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PeerState>> PeerTable::All() const {
  std::vector<std::shared_ptr<PeerState>> out;
  base::MutexLock lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

bool PeerTable::Hello(PeerState& p, const std::string& device, const std::string& name, bool web) {
  base::MutexLock lock(mu_);
  const bool first = p.Device.empty();
  if (p.Device != device) {
    auto& roots = deviceRoots_[device];
    if (!roots) roots = std::make_shared<std::set<std::string>>();
    p.Roots = roots;
  }
  p.Device = device;
  p.Name = name;
  p.Web = web;
  return first;
}

void PeerTable::Joined(PeerState& p, const std::string& folderID) {
  base::MutexLock lock(mu_);
  p.Folders.insert(folderID);
}

void PeerTable::AddRoots(const PeerState& p, const std::vector<std::string>& roots) {
  base::MutexLock lock(mu_);
  p.Roots->insert(roots.begin(), roots.end());
}

std::string PeerTable::Device(const PeerState& p) const {
  base::MutexLock lock(mu_);
  return p.Device;
}

bool PeerTable::KnownProgram(const PeerState& p) const {
  base::MutexLock lock(mu_);
  return !p.Web && !p.Device.empty();
}

std::vector<std::shared_ptr<room::Peer>> PeerTable::InFolder(std::string_view folderID) const {
  std::vector<std::shared_ptr<room::Peer>> out;
  base::MutexLock lock(mu_);
  for (const auto& [id, p] : peers_) {
    if (p->Folders.contains(folderID)) out.push_back(p->Peer);
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<room::Peer>>> PeerTable::Names() const {
  std::vector<std::pair<std::string, std::shared_ptr<room::Peer>>> out;
  base::MutexLock lock(mu_);
  for (const auto& [id, p] : peers_) out.emplace_back(p->Name, p->Peer);
  return out;
}

void PeerTable::Have(PeerState& p, const HaveMsg& m) {
  base::MutexLock lock(mu_);
  auto& have = p.Have;
  auto it = have.find(m.FileID);
  if (m.All) {
    if (it != have.end()) {
      it->second = Holding{true, {}};
    } else if (have.size() < kMaxHolding) {
      have.emplace(m.FileID, Holding{true, {}});
    }
    return;
  }
  if (!m.Pieces) return;
  if (m.Pieces->empty()) {
    if (it != have.end()) have.erase(it);
    return;
  }
  if (m.Pieces->size() > kMaxHavePieces) return;
  if (it == have.end() && have.size() < kMaxHolding) {
    it = have.emplace(m.FileID, Holding{}).first;
  }
  if (it == have.end() || it->second.All) return;
  for (int64_t n : *m.Pieces) {
    if (n >= 0 && n < static_cast<int64_t>(kMaxHavePieces)) {
      it->second.Bits.insert(static_cast<int>(n));
    }
  }
}

std::vector<std::shared_ptr<PeerState>> PeerTable::Holders(const std::string& root,
                                                           const std::string& fileID) const {
  std::vector<std::shared_ptr<PeerState>> out;
  base::MutexLock lock(mu_);
  for (const auto& [id, p] : peers_) {
    if (p->Roots->contains(root) || p->Have.contains(fileID)) out.push_back(p);
  }
  return out;
}

bool PeerTable::Whole(const PeerState& p, const std::string& root,
                      const std::string& fileID) const {
  base::MutexLock lock(mu_);
  if (p.Roots->contains(root)) return true;
  auto it = p.Have.find(fileID);
  return it != p.Have.end() && it->second.All;
}

bool PeerTable::HasPiece(const PeerState& p, const std::string& fileID, int64_t piece) const {
  base::MutexLock lock(mu_);
  auto it = p.Have.find(fileID);
  return it != p.Have.end() &&
         (it->second.All || it->second.Bits.contains(static_cast<int>(piece)));
}

std::vector<std::shared_ptr<PeerState>> PeerTable::Browsers(
    const std::vector<std::shared_ptr<PeerState>>& members) const {
  std::vector<std::shared_ptr<PeerState>> out;
  base::MutexLock lock(mu_);
  for (const auto& p : members) {
    if (p->Web) out.push_back(p);
  }
  return out;
}

bool PeerTable::BrowserHolds(const PeerState& p, const std::string& root,
                             const std::string& fileID) const {
  base::MutexLock lock(mu_);
  return p.Web && (p.Roots->contains(root) || p.Have.contains(fileID));
}

}  // namespace veltrane::engine
