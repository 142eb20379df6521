#include "cmd/veltrane-origin/quota.h"

namespace veltrane::origin {

namespace {

int64_t UTCDay(int64_t unixNow) {
  return unixNow >= 0 ? unixNow / 86400 : (unixNow - 86399) / 86400;
}

}  // namespace

bool DailyQuota::Take(const std::string& network, int64_t unixNow) {
  int64_t day = UTCDay(unixNow);
  std::lock_guard lock(mu_);
  if (day != day_) {
    day_ = day;
    count_.clear();
  }
  int64_t& n = count_[network];
  if (n >= perDay_) return false;
  n++;
  return true;
}

bool ReportQuota::Take(const std::string& network, int64_t bytes, int64_t unixNow) {
  int64_t day = UTCDay(unixNow);
  std::lock_guard lock(mu_);
  if (day != day_) {
    day_ = day;
    bytes_ = 0;
    used_.clear();
  }
  auto it = used_.find(network);
  Used now = it == used_.end() ? Used{} : it->second;
  if (now.Reports >= limits_.ReportsPerNetwork || now.Bytes + bytes > limits_.BytesPerNetwork ||
      bytes_ + bytes > limits_.BytesPerDay) {
    return false;
  }
  bytes_ += bytes;
  used_[network] = Used{now.Reports + 1, now.Bytes + bytes};
  return true;
}

}  // namespace veltrane::origin
