#include "base/http/url.h"

#include "base/http/curl_ptr.h"
#include "base/text.h"

namespace veltrane::base::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<Url> ParseUrl(std::string_view url) {
  // curl also takes "http:/a"; an absolute address here has "://".
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.Scheme = base::Lower(url.substr(0, sep));
  std::string defaultPort;
  if (u.Scheme == "http" || u.Scheme == "ws") {
    defaultPort = "80";
  } else if (u.Scheme == "https" || u.Scheme == "wss") {
    defaultPort = "443";
  } else {
    return std::nullopt;
  }
  // ws and wss are not schemes of this curl; "/../" stays as written.
  UrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    return std::string(CurlText(text).get());
  };
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return std::nullopt;  // no user info
  auto host = part(CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  if (host->front() == '[') {
    u.Host = host->substr(1, host->size() - 2);
    if (auto zone = part(CURLUPART_ZONEID)) u.Host += "%25" + *zone;
  } else {
    u.Host = std::move(*host);
  }
  // curl takes ports 0 to 65535; port 0 is no place to connect to.
  auto port = part(CURLUPART_PORT);
  if (port && *port == "0") return std::nullopt;
  u.Port = port ? *port : defaultPort;
  u.Target = part(CURLUPART_PATH).value_or("/");
  if (auto query = part(CURLUPART_QUERY)) u.Target += "?" + *query;
  return u;
}

}  // namespace veltrane::base::http
