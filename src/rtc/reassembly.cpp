#include "rtc/reassembly.h"

namespace veltrane::rtc {

Reassembly::Outcome Reassembly::Add(uint16_t sid, std::string_view piece, bool end,
                                    std::string* message) {
  if (dropping_.count(sid)) {
    if (end) dropping_.erase(sid);
    return Outcome::kDropped;
  }
  auto part = partial_.find(sid);
  size_t have = part == partial_.end() ? 0 : part->second.size();
  if (have + piece.size() > messageLimit_) {
    if (part != partial_.end()) {
      held_ -= have;
      partial_.erase(part);
    }
    if (!end) dropping_.insert(sid);
    return Outcome::kDropped;
  }
  if (end) {
    if (part == partial_.end()) {
      message->assign(piece);  // the whole message in one read, as is usual
    } else {
      held_ -= have;
      *message = std::move(part->second);
      message->append(piece);
      partial_.erase(part);
    }
    return Outcome::kComplete;
  }
  if (held_ + piece.size() > totalLimit_) return Outcome::kOverBudget;
  if (part == partial_.end()) part = partial_.emplace(sid, std::string()).first;
  part->second.append(piece);
  held_ += piece.size();
  return Outcome::kPartial;
}

void Reassembly::Forget(uint16_t sid) {
  dropping_.erase(sid);
  auto part = partial_.find(sid);
  if (part == partial_.end()) return;
  held_ -= part->second.size();
  partial_.erase(part);
}

}  // namespace veltrane::rtc
