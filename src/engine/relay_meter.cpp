#include "engine/relay_meter.h"

#include <algorithm>
#include <ctime>

#include "base/file.h"
#include "base/json.h"

namespace veltrane::engine {

namespace {

constexpr int64_t kSaveEvery = 10000;  // ms between two writes of the file

}  // namespace

std::string RelayMeter::DayOf(int64_t unixMs) {
  time_t t = static_cast<time_t>(unixMs / 1000);
  if (unixMs < 0 && unixMs % 1000 != 0) t -= 1;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

RelayMeter::RelayMeter(std::string file, int64_t limit, Clock clock,
                       std::shared_ptr<RelayMeter> parent)
    : file_(std::move(file)),
      limit_(limit < 1 ? kDefaultLimit : limit),
      clock_(clock ? std::move(clock) : Clock(base::NowMillis)),
      parent_(std::move(parent)) {
  if (file_.empty()) return;
  auto text = base::ReadFile(file_);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  std::string day;
  int64_t used = 0;
  if (!base::ReadField(*j, "day", day) || !base::ReadField(*j, "used", used)) return;
  day_ = day;
  used_ = used;
}

void RelayMeter::rollLocked() {
  auto today = DayOf(clock_());
  if (today != day_) {
    day_ = today;
    used_ = 0;
  }
}

void RelayMeter::Add(int64_t n) {
  if (n <= 0) return;
  if (parent_) parent_->Add(n);
  std::string enc;
  {
    base::MutexLock lock(mu_);
    rollLocked();
    used_ += n;
    auto now = clock_();
    if (!file_.empty() && (!everSaved_ || now - saved_ > kSaveEvery)) {
      everSaved_ = true;
      saved_ = now;
      enc = "{\"day\":";
      base::AppendJsonString(enc, day_);
      enc += ",\"used\":" + std::to_string(used_) + "}";
    }
  }
  if (enc.empty()) return;
  // A failed write only costs the file's freshness: the count stays in memory.
  std::string dir(base::DirName(file_));
  if (!dir.empty() && !base::MkdirAll(dir, 0700)) return;
  (void)base::WriteFileAtomic(file_, enc, 0600);
}

int64_t RelayMeter::Left() {
  int64_t left;
  {
    base::MutexLock lock(mu_);
    rollLocked();
    left = limit_ - used_;
  }
  return parent_ ? std::min(left, parent_->Left()) : left;
}

std::pair<int64_t, int64_t> RelayMeter::Usage() {
  base::MutexLock lock(mu_);
  rollLocked();
  return {used_, limit_};
}

void RelayAdd(const std::shared_ptr<RelayMeter>& m, int64_t n) {
  if (m) m->Add(n);
}

int64_t RelayLeft(const std::shared_ptr<RelayMeter>& m) {
  return m ? m->Left() : int64_t{1} << 62;
}

std::pair<int64_t, int64_t> RelayUsage(const std::shared_ptr<RelayMeter>& m) {
  return m ? m->Usage() : std::pair<int64_t, int64_t>{0, 0};
}

}  // namespace veltrane::engine
