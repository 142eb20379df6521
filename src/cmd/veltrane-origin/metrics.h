// What the origin counts for monitoring, and its text in the Prometheus exposition
// format. Only numbers and fixed labels are shown: never a room code, a member's name,
// an address or a secret. Counters are atomic; thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace veltrane::origin {

// Why the origin turned something away (the "reason" label).
enum class Refusal {
  kOriginNotAllowed,  // a page of another site: joins, relay credentials, reports
  kBadJoin,           // a room code, name or key that is not well formed
  kRoomFull,
  kRoomsPerNetwork,
  kRelayQuota,
  kReportQuota,
  kRateLimited,  // room messages beyond the rates
  kCount,
};

class Counters {
 public:
  void Refused(Refusal r) { refusals_[static_cast<size_t>(r)]++; }
  void RelayIssued() { relay_++; }
  void ReportTaken() { reports_++; }

  uint64_t Refusals(Refusal r) const { return refusals_[static_cast<size_t>(r)].load(); }
  uint64_t RelayCredentials() const { return relay_.load(); }
  uint64_t Reports() const { return reports_.load(); }

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refusals_{};
  std::atomic<uint64_t> relay_{0};
  std::atomic<uint64_t> reports_{0};
};

// The rooms' part (Rooms::Stats).
struct RoomStats {
  size_t Rooms = 0;
  size_t Members = 0;
  uint64_t Signals = 0;      // forwarded
  uint64_t SignalBytes = 0;  // forwarded, as the receivers got them
};

// The exposition text; queue_limit is the budget of bytes queued for all room sockets.
std::string MetricsText(const Counters& c, const RoomStats& rooms,
                        const base::http::ServerStats& server, size_t queueLimit);

}  // namespace veltrane::origin
