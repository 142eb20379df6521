#include "update/policy.h"

namespace veltrane::update {

Availability UpdatesFor(std::string_view version, bool profile, bool test_mode,
                        std::string_view exe, const std::vector<std::string>& package_dirs) {
  if (version.find("-dev") != std::string_view::npos) return Availability::kDevelopment;
  for (const auto& dir : package_dirs) {
    if (!dir.empty() && exe.starts_with(dir)) return Availability::kPackage;
  }
  if (profile && !test_mode) return Availability::kProfile;
  return Availability::kOn;
}

}  // namespace veltrane::update
