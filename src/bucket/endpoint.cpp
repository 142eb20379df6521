#include "bucket/endpoint.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "bucket/sigv4.h"

namespace veltrane::bucket {
namespace {

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Blanks and c at both ends, in any mix ("/ a/ " -> "a"), so that trimming again
// changes nothing.
std::string_view TrimWith(std::string_view s, char c) {
  while (!s.empty() && (s.front() == c || base::IsSpace(s.front()))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == c || base::IsSpace(s.back()))) s.remove_suffix(1);
  return s;
}

bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name or IPv4 address: letters, digits, "-", "_" and ".".
bool HostName(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return Alnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// The inside of [...]: hexadecimal digits, ":" and "." (an embedded IPv4 address).
bool Ipv6(std::string_view h) {
  return h.find(':') != std::string_view::npos && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.';
         });
}

// Printable ASCII without blanks: what may stand in an address as it is.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The host is the domain itself or a name under it.
bool UnderDomain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::vector<std::string_view> Labels(std::string_view host) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = host.find('.');
    out.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    host.remove_prefix(dot + 1);
  }
}

std::string DeriveRegion(std::string_view host) {
  bool provider = UnderDomain(host, kProviderDomain);
  auto labels = Labels(host);
  if (provider && labels.size() > 3 && labels[0] == "s3") return std::string(labels[1]);
  return provider ? "us-east-1" : "auto";
}

}  // namespace

std::string Address::Authority() const {
  std::string out = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  bool defaultPort = (Scheme == "http" && Port == "80") || (Scheme == "https" && Port == "443");
  if (!Port.empty() && !defaultPort) out += ":" + Port;
  return out;
}

std::optional<Address> ParseAddress(std::string_view text) {
  if (!Printable(text) || text.find('#') != std::string_view::npos) return std::nullopt;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Address a;
  a.Scheme = base::Lower(text.substr(0, sep));
  if (a.Scheme != "http" && a.Scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    a.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  a.Path = std::string(rest);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!Ipv6(host)) return std::nullopt;
  } else {
    if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!HostName(host)) return std::nullopt;
  }
  if (authority.ends_with(':')) return std::nullopt;
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  a.Host = base::Lower(host);
  a.Port = std::string(port);
  return a;
}

bool IsLocalHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

base::Result<Settled> Settle(Config cfg) {
  cfg.Endpoint = std::string(TrimRight(base::TrimSpace(cfg.Endpoint), '/'));
  cfg.Bucket = std::string(base::TrimSpace(cfg.Bucket));
  cfg.AccessKey = std::string(base::TrimSpace(cfg.AccessKey));
  cfg.SecretKey = std::string(base::TrimSpace(cfg.SecretKey));
  cfg.Prefix = std::string(TrimWith(cfg.Prefix, '/'));
  if (cfg.Endpoint.find("://") == std::string::npos) cfg.Endpoint = "https://" + cfg.Endpoint;

  auto base = ParseAddress(cfg.Endpoint);
  bool secure = base && (base->Scheme == "https" || IsLocalHost(base->Host));
  if (!secure || !base->Query.empty()) return base::Fail("endpoint must be an https address");
  if (!cfg.Complete()) return base::Fail("endpoint, bucket and both keys are required");
  base->Path = std::string(TrimRight(base->Path, '/'));

  bool provider = UnderDomain(base->Host, kProviderDomain);
  if (cfg.Region.empty()) cfg.Region = DeriveRegion(base->Host);
  bool virtualHost = provider && cfg.Bucket.find('.') == std::string::npos;
  return Settled{.Config = std::move(cfg), .Base = std::move(*base), .VirtualHost = virtualHost};
}

Target TargetOf(const Settled& s, std::string_view key) {
  Address a = s.Base;
  std::string path = a.Path;
  // '/' is appended on its own: GCC 12 at -O3 reports a false overlap (-Wrestrict) in
  // "/" + std::string.
  if (s.VirtualHost) {
    a.Host = base::Lower(s.Config.Bucket) + "." + a.Host;
  } else {
    path += '/';
    path += sigv4::UriEncode(s.Config.Bucket, false);
  }
  if (!key.empty()) {
    path += '/';
    path += sigv4::UriEncode(key, true);
  } else if (s.VirtualHost) {
    path += "/";
  }
  std::string host = a.Authority();
  return Target{.Host = host, .Path = path, .Url = a.Scheme + "://" + host + path};
}

}  // namespace veltrane::bucket
