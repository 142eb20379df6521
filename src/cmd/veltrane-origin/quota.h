// A daily allowance per client network: relay credentials and error reports are each
// counted per network (base::http::NetworkOf) and UTC day.
// Thread-safe (one mutex).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace veltrane::origin {

class DailyQuota {
 public:
  explicit DailyQuota(int64_t per_day) : per_day_(per_day) {}
  // Counts one request at unix_now; true while the network's count for that UTC day
  // stays within the quota. Refused requests are not counted; counts of earlier days
  // are dropped, so the memory held is one day's networks.
  bool Take(const std::string& network, int64_t unix_now);

 private:
  int64_t per_day_;
  std::mutex mu_;
  int64_t day_ = -1;                      // guarded by mu_
  std::map<std::string, int64_t> count_;  // guarded by mu_
};

}  // namespace veltrane::origin
