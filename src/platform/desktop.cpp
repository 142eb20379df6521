#include "platform/desktop.h"

#include <cstdio>
#include <utility>

#include "platform/desktop_parts.h"

namespace veltrane::platform {

std::unique_ptr<Desktop> SystemDesktop(base::Logger log) {
#ifdef __APPLE__
  return MacDesktop(std::move(log));
#else
  return LinuxDesktop(std::move(log));
#endif
}

namespace parts {

void PrintLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

base::Error NoChooser(std::string_view text, const base::Logger& log, const base::Error& why) {
  log.Warn("no chooser can be shown", {{"err", why}});
  return base::Error(std::string(text), why.Kind());
}

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace parts
}  // namespace veltrane::platform
