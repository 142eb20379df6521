#include "engine/folder_name.h"

namespace veltrane::engine {

namespace {

constexpr size_t kMaxNameBytes = 80;

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool bad = static_cast<unsigned char>(c) < 0x20 ||
               std::string_view("/\\:*?<>|\"").find(c) != std::string_view::npos;
    out.push_back(bad ? '_' : c);
  }
  if (out.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    // Never end inside a multi-byte character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  if (out.empty() || out == "." || out == "..") return "Shared";
  return out;
}

}  // namespace veltrane::engine
