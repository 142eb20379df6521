// RelayMeter: the daily count of file-piece bytes moved over relayed connections.
//
// One meter per background program, shared by all of its engines, so that they
// draw on one daily allowance. The count belongs to a UTC calendar day and starts
// again from 0 when the day changes; it is kept in a small JSON file (at most one
// write per 10 s) so that a restart on the same day does not reset it.
//
// A meter may draw on a parent: what it counts is counted there too, and its
// allowance ends when either runs out. Share links draw on such a part of the
// program's allowance, so that their visitors never use up what the program's own
// computers need.
//
// Thread-safety: every method may be called from any thread; mu_ guards every
// field. The file is written after mu_ is released, so two saves may overlap; the
// rename keeps the file whole. A meter's lock is released before its parent's is
// taken. The free functions accept a missing meter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace veltrane::engine {

class RelayMeter {
 public:
  // Unix milliseconds of the wall clock; tests pass their own.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kDefaultLimit = int64_t{1} << 31;  // 2 GiB

  // A meter saved to file (none when empty) with a daily limit (below 1: 2 GiB).
  // The file's "day" and "used" are taken over as they are; a missing or
  // unreadable file starts empty.
  RelayMeter(std::string file, int64_t limit, Clock clock = {},
             std::shared_ptr<RelayMeter> parent = {});

  // Counts n bytes moved over a relayed connection (in the parent too); n <= 0
  // changes nothing.
  void Add(int64_t n) EXCLUDES(mu_);
  // The allowance left today, the parent's included; 0 or less means it is used up.
  int64_t Left() EXCLUDES(mu_);
  // Today's count and the limit (of this meter alone).
  std::pair<int64_t, int64_t> Usage() EXCLUDES(mu_);

  // The UTC date of a Unix-ms time as "YYYY-MM-DD".
  static std::string DayOf(int64_t unixMs);

 private:
  void rollLocked() REQUIRES(mu_);

  base::Mutex mu_;
  const std::string file_;
  const int64_t limit_;
  const Clock clock_;
  const std::shared_ptr<RelayMeter> parent_;
  std::string day_ GUARDED_BY(mu_);
  int64_t used_ GUARDED_BY(mu_) = 0;
  bool everSaved_ GUARDED_BY(mu_) = false;
  int64_t saved_ GUARDED_BY(mu_) = 0;  // clock time of the last save
};

// The meter's operations where no meter may be configured: nothing is counted,
// the allowance never runs out (2^62), and the usage is (0, 0).
void RelayAdd(const std::shared_ptr<RelayMeter>& m, int64_t n);
int64_t RelayLeft(const std::shared_ptr<RelayMeter>& m);
std::pair<int64_t, int64_t> RelayUsage(const std::shared_ptr<RelayMeter>& m);

}  // namespace veltrane::engine
