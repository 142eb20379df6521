#include "index/version.h"

namespace veltrane::index {

Version Clone(const Version* v) {
  return v ? *v : Version{};
}

Version Merge(const Version& a, const Version& b) {
  Version out = a;
  for (const auto& [dev, n] : b) {
    auto [it, added] = out.emplace(dev, n);
    if (!added && it->second < n) it->second = n;
  }
  return out;
}

namespace {

uint64_t Counter(const Version& v, const std::string& dev) {
  auto it = v.find(dev);
  return it == v.end() ? 0 : it->second;
}

}  // namespace

int Compare(const Version& a, const Version& b) {
  bool aGreater = false, bGreater = false;
  for (const auto& [dev, n] : a) {
    if (Counter(b, dev) < n) aGreater = true;
  }
  for (const auto& [dev, n] : b) {
    if (Counter(a, dev) < n) bGreater = true;
  }
  return (aGreater ? kNewer : 0) | (bGreater ? kOlder : 0);
}

bool CountersInRange(const Version& v) {
  for (const auto& [dev, n] : v) {
    if (n > kMaxCounter) return false;
  }
  return true;
}

std::optional<Version> Bump(const Version& v, std::string_view device) {
  Version out = v;
  uint64_t& n = out[std::string(device)];
  if (n >= kMaxCounter) return std::nullopt;
  n++;
  return out;
}

}  // namespace veltrane::index
