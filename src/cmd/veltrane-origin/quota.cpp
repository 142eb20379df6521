#include "cmd/veltrane-origin/quota.h"

namespace veltrane::origin {

namespace {

int64_t UTCDay(int64_t unix_now) {
  return unix_now >= 0 ? unix_now / 86400 : (unix_now - 86399) / 86400;
}

}  // namespace

bool DailyQuota::Take(const std::string& network, int64_t unix_now) {
  int64_t day = UTCDay(unix_now);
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

bool ReportQuota::Take(const std::string& network, int64_t bytes, int64_t unix_now) {
  int64_t day = UTCDay(unix_now);
  std::lock_guard lock(mu_);
  if (day != day_) {
    day_ = day;
    bytes_ = 0;
    used_.clear();
  }
  auto it = used_.find(network);
  Used now = it == used_.end() ? Used{} : it->second;
  if (now.reports >= limits_.reports_per_network || now.bytes + bytes > limits_.bytes_per_network ||
      bytes_ + bytes > limits_.bytes_per_day) {
    return false;
  }
  bytes_ += bytes;
  used_[network] = Used{now.reports + 1, now.bytes + bytes};
  return true;
}

}  // namespace veltrane::origin
