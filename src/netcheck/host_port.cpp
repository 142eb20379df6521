#include "netcheck/host_port.h"

namespace veltrane::netcheck {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

base::Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail("netcheck: address " + std::string(text) + ": " + std::string(why),
                      base::ErrorKind::kInvalid);
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host;
  // Brackets may only appear around the host; these mark where none may follow.
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return bad("missing ']'");
    if (end + 1 == text.size()) return bad("missing port");
    if (end + 1 != colon) return bad(text[end + 1] == ':' ? "too many colons" : "missing port");
    host = text.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons");
  }
  if (text.find('[', noOpenFrom) != std::string_view::npos) return bad("unexpected '['");
  if (text.find(']', noCloseFrom) != std::string_view::npos) return bad("unexpected ']'");
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

}  // namespace veltrane::netcheck
