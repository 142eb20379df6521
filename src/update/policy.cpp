#include "update/policy.h"

namespace veltrane::update {

Availability UpdatesFor(std::string_view version, bool profile, bool testMode, std::string_view exe,
                        const std::vector<std::string>& packageDirs) {
  if (version.find("-dev") != std::string_view::npos) return Availability::kDevelopment;
  for (const auto& dir : packageDirs) {
    if (!dir.empty() && exe.starts_with(dir)) return Availability::kPackage;
  }
  if (profile && !testMode) return Availability::kProfile;
  return Availability::kOn;
}

}  // namespace veltrane::update
