// Daily allowances per client network (base::http::NetworkOf) and UTC day: relay
// credentials (DailyQuota) and error reports (ReportQuota).
// Thread-safe (one mutex each).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace veltrane::origin {

class DailyQuota {
 public:
  explicit DailyQuota(int64_t perDay) : perDay_(perDay) {}
  // Counts one request at unix_now; true while the network's count for that UTC day
  // stays within the quota. Refused requests are not counted; counts of earlier days
  // are dropped, so the memory held is one day's networks.
  bool Take(const std::string& network, int64_t unixNow);

 private:
  int64_t perDay_;
  std::mutex mu_;
  int64_t day_ = -1;                      // guarded by mu_
  std::map<std::string, int64_t> count_;  // guarded by mu_
};

// The error reports that the intake takes in one UTC day: a number and a sum of bytes
// per client network, and a sum of bytes from all networks together, so that neither
// one network nor many can push the reports of others out of the rotated file.
// Thread-safe (one mutex).
class ReportQuota {
 public:
  struct Limits {
    int64_t ReportsPerNetwork = 0;
    int64_t BytesPerNetwork = 0;
    int64_t BytesPerDay = 0;
  };
  explicit ReportQuota(Limits limits) : limits_(limits) {}
  // Counts one report of bytes from network at unix_now; false, and nothing counted,
  // when it would pass any of the limits. Counts of earlier days are dropped.
  bool Take(const std::string& network, int64_t bytes, int64_t unixNow);

 private:
  struct Used {
    int64_t Reports = 0;
    int64_t Bytes = 0;
  };
  const Limits limits_;
  std::mutex mu_;
  int64_t day_ = -1;                  // guarded by mu_
  int64_t bytes_ = 0;                 // guarded by mu_: all networks, today
  std::map<std::string, Used> used_;  // guarded by mu_
};

}  // namespace veltrane::origin
