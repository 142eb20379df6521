#include "update/version.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace veltrane::update {
namespace {

uint64_t Number(std::string_view part) {
  uint64_t n = 0;
  if (part.empty()) return 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  return ec == std::errc() && end == part.data() + part.size() ? n : 0;
}

std::array<uint64_t, 3> Numbers(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find('-'));
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < out.size() && !v.empty(); i++) {
    size_t dot = i + 1 < out.size() ? v.find('.') : std::string_view::npos;
    out[i] = Number(v.substr(0, dot));
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return out;
}

}  // namespace

bool Newer(std::string_view a, std::string_view b) {
  return Numbers(a) > Numbers(b);
}

}  // namespace veltrane::update
