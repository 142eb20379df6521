#include "cmd/veltrane-origin/quota.h"

namespace veltrane::origin {

bool DailyQuota::Take(const std::string& network, int64_t unix_now) {
  int64_t day = unix_now >= 0 ? unix_now / 86400 : (unix_now - 86399) / 86400;
  std::lock_guard lock(mu_);
  if (day != day_) {
    day_ = day;
    count_.clear();
  }
  int64_t& n = count_[network];
  if (n >= per_day_) return false;
  n++;
  return true;
}

}  // namespace veltrane::origin
