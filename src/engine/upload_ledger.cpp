#include "engine/upload_ledger.h"

#include "base/file.h"
#include "base/json.h"
#include "engine/relay_meter.h"

namespace veltrane::engine {

namespace {

std::string Key(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

}  // namespace

UploadLedger::UploadLedger(std::string file, Limits limits, Clock clock)
    : file_(std::move(file)),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(base::NowMillis)) {
  if (file_.empty()) return;
  auto text = base::ReadFile(file_);
  if (!text) return;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return;
  std::string day;
  int64_t versions = 0, bytes = 0;
  if (!base::ReadField(*j, "day", day) || !base::ReadField(*j, "versions", versions) ||
      !base::ReadField(*j, "bytes", bytes)) {
    return;
  }
  std::set<std::string> taken;
  std::map<std::string, std::string> conflicts;
  try {
    for (const auto& t : j->value("taken", base::Json::array())) {
      taken.insert(Key(t.at(0).get<std::string>(), t.at(1).get<std::string>()));
    }
    for (const auto& c : j->value("conflicts", base::Json::array())) {
      conflicts[Key(c.at(0).get<std::string>(), c.at(1).get<std::string>())] =
          c.at(2).get<std::string>();
    }
  } catch (const std::exception&) {
    return;
  }
  day_ = std::move(day);
  versions_ = versions;
  bytes_ = bytes;
  taken_ = std::move(taken);
  conflicts_ = std::move(conflicts);
}

void UploadLedger::rollLocked() {
  auto today = RelayMeter::DayOf(clock_());
  if (today == day_) return;
  day_ = today;
  versions_ = 0;
  bytes_ = 0;
  taken_.clear();
  conflicts_.clear();
}

void UploadLedger::saveLocked() {
  if (file_.empty()) return;
  base::OrderedJson j;
  j["day"] = day_;
  j["versions"] = versions_;
  j["bytes"] = bytes_;
  auto split = [](const std::string& k) {
    auto z = k.find('\0');
    return std::pair(k.substr(0, z), k.substr(z + 1));
  };
  j["taken"] = base::OrderedJson::array();
  for (const auto& k : taken_) {
    auto [a, b] = split(k);
    j["taken"].push_back({a, b});
  }
  j["conflicts"] = base::OrderedJson::array();
  for (const auto& [k, root] : conflicts_) {
    auto [a, b] = split(k);
    j["conflicts"].push_back({a, b, root});
  }
  // A failed write only costs the file's freshness: the counts stay in memory.
  std::string dir(base::DirName(file_));
  if (!dir.empty() && !base::MkdirAll(dir, 0700)) return;
  (void)base::WriteFileAtomic(file_, j.dump(), 0600);
}

UploadLedger::Verdict UploadLedger::Take(std::string_view folder, std::string_view path,
                                         std::string_view root, int64_t size, bool conflict) {
  base::MutexLock lock(mu_);
  rollLocked();
  const std::string taken = Key(folder, root);
  const bool known = taken_.contains(taken);
  if (conflict) {
    auto c = conflicts_.find(Key(folder, path));
    if (c != conflicts_.end() && c->second != root) return Verdict::kConflictUsed;
  }
  if (!known &&
      (versions_ >= limits_.Versions || bytes_ + std::max<int64_t>(size, 0) > limits_.Bytes)) {
    return Verdict::kOverLimit;
  }
  bool changed = false;
  if (!known) {
    taken_.insert(taken);
    versions_++;
    bytes_ += std::max<int64_t>(size, 0);
    changed = true;
  }
  if (conflict) changed |= conflicts_.emplace(Key(folder, path), std::string(root)).second;
  if (changed) saveLocked();
  return Verdict::kTaken;
}

}  // namespace veltrane::engine
