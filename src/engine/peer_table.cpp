#include "engine/peer_table.h"

namespace veltrane::engine {

std::shared_ptr<PeerState> PeerTable::Add(const std::shared_ptr<room::Peer>& peer) {
  auto p = std::make_shared<PeerState>();
  p->peer = peer;
  std::lock_guard lock(mu_);
  peers_[peer->ID()] = p;
  return p;
}

void PeerTable::Remove(const std::shared_ptr<room::Peer>& peer) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer->ID());
  if (it != peers_.end() && it->second->peer == peer) peers_.erase(it);
}

std::shared_ptr<PeerState> PeerTable::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PeerState>> PeerTable::All() const {
  std::vector<std::shared_ptr<PeerState>> out;
  std::lock_guard lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

bool PeerTable::Hello(PeerState& p, const std::string& device, const std::string& name, bool web) {
  std::lock_guard lock(mu_);
  const bool first = p.device.empty();
  if (p.device != device) {
    auto& roots = deviceRoots_[device];
    if (!roots) roots = std::make_shared<std::set<std::string>>();
    p.roots = roots;
  }
  p.device = device;
  p.name = name;
  p.web = web;
  return first;
}

void PeerTable::Joined(PeerState& p, const std::string& folder_id) {
  std::lock_guard lock(mu_);
  p.folders.insert(folder_id);
}

void PeerTable::AddRoots(const PeerState& p, const std::vector<std::string>& roots) {
  std::lock_guard lock(mu_);
  p.roots->insert(roots.begin(), roots.end());
}

std::string PeerTable::Device(const PeerState& p) const {
  std::lock_guard lock(mu_);
  return p.device;
}

bool PeerTable::KnownProgram(const PeerState& p) const {
  std::lock_guard lock(mu_);
  return !p.web && !p.device.empty();
}

std::vector<std::shared_ptr<room::Peer>> PeerTable::InFolder(std::string_view folder_id) const {
  std::vector<std::shared_ptr<room::Peer>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : peers_) {
    if (p->folders.contains(folder_id)) out.push_back(p->peer);
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<room::Peer>>> PeerTable::Names() const {
  std::vector<std::pair<std::string, std::shared_ptr<room::Peer>>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : peers_) out.emplace_back(p->name, p->peer);
  return out;
}

void PeerTable::Have(PeerState& p, const HaveMsg& m) {
  std::lock_guard lock(mu_);
  auto& have = p.have;
  auto it = have.find(m.FileID);
  if (m.all) {
    if (it != have.end()) {
      it->second = Holding{true, {}};
    } else if (have.size() < kMaxHolding) {
      have.emplace(m.FileID, Holding{true, {}});
    }
    return;
  }
  if (!m.pieces) return;
  if (m.pieces->empty()) {
    if (it != have.end()) have.erase(it);
    return;
  }
  if (m.pieces->size() > kMaxHavePieces) return;
  if (it == have.end() && have.size() < kMaxHolding) {
    it = have.emplace(m.FileID, Holding{}).first;
  }
  if (it == have.end() || it->second.all) return;
  for (int64_t n : *m.pieces) {
    if (n >= 0 && n < static_cast<int64_t>(kMaxHavePieces)) {
      it->second.bits.insert(static_cast<int>(n));
    }
  }
}

std::vector<std::shared_ptr<PeerState>> PeerTable::Holders(const std::string& root,
                                                           const std::string& file_id) const {
  std::vector<std::shared_ptr<PeerState>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, p] : peers_) {
    if (p->roots->contains(root) || p->have.contains(file_id)) out.push_back(p);
  }
  return out;
}

bool PeerTable::Whole(const PeerState& p, const std::string& root,
                      const std::string& file_id) const {
  std::lock_guard lock(mu_);
  if (p.roots->contains(root)) return true;
  auto it = p.have.find(file_id);
  return it != p.have.end() && it->second.all;
}

bool PeerTable::HasPiece(const PeerState& p, const std::string& file_id, int64_t piece) const {
  std::lock_guard lock(mu_);
  auto it = p.have.find(file_id);
  return it != p.have.end() &&
         (it->second.all || it->second.bits.contains(static_cast<int>(piece)));
}

std::vector<std::shared_ptr<PeerState>> PeerTable::Browsers(
    const std::vector<std::shared_ptr<PeerState>>& members) const {
  std::vector<std::shared_ptr<PeerState>> out;
  std::lock_guard lock(mu_);
  for (const auto& p : members) {
    if (p->web) out.push_back(p);
  }
  return out;
}

bool PeerTable::BrowserHolds(const PeerState& p, const std::string& root,
                             const std::string& file_id) const {
  std::lock_guard lock(mu_);
  return p.web && (p.roots->contains(root) || p.have.contains(file_id));
}

}  // namespace veltrane::engine
