#include "cmd/veltrane-origin/options.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "base/file.h"
#include "base/http/forwarded.h"
#include "base/json.h"

namespace veltrane::origin {

namespace {

using base::Fail;

enum class FlagKind { kText, kList, kNumber };

struct Flag {
  const char* Name;
  FlagKind Kind;
  std::string Options::*Text = nullptr;
  std::vector<std::string> Options::*List = nullptr;
  int64_t Options::*Number = nullptr;
  int64_t Min = 0;
};

// "listen" is handled apart: it is split into host and port after merging.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> kFlags = {
      {"tls-cert", FlagKind::kText, &Options::TlsCert},
      {"tls-key", FlagKind::kText, &Options::TlsKey},
      {"ice", FlagKind::kList, nullptr, &Options::Ice},
      {"relay", FlagKind::kList, nullptr, &Options::Relay},
      {"relay-secret-file", FlagKind::kText, &Options::RelaySecretFile},
      {"relay-ttl", FlagKind::kNumber, nullptr, nullptr, &Options::RelayTtl, 1},
      {"relay-quota", FlagKind::kNumber, nullptr, nullptr, &Options::RelayQuota, 0},
      {"downloads", FlagKind::kText, &Options::Downloads},
      {"reports", FlagKind::kText, &Options::Reports},
      {"allowed-origin", FlagKind::kList, nullptr, &Options::AllowedOrigins},
      {"room-limit", FlagKind::kNumber, nullptr, nullptr, &Options::RoomLimit, 1},
      {"max-connections", FlagKind::kNumber, nullptr, nullptr, &Options::MaxConnections, 1},
      {"max-connections-per-network", FlagKind::kNumber, nullptr, nullptr,
       &Options::MaxConnectionsPerNetwork, 1},
      {"max-rooms-per-network", FlagKind::kNumber, nullptr, nullptr, &Options::MaxRoomsPerNetwork,
       1},
      {"alone-timeout", FlagKind::kNumber, nullptr, nullptr, &Options::AloneTimeout, 1},
      {"report-quota", FlagKind::kNumber, nullptr, nullptr, &Options::ReportQuota, 0},
      {"report-bytes-per-network", FlagKind::kNumber, nullptr, nullptr, &Options::ReportNetBytes,
       0},
      {"report-bytes-per-day", FlagKind::kNumber, nullptr, nullptr, &Options::ReportDayBytes, 0},
      {"reports-max-bytes", FlagKind::kNumber, nullptr, nullptr, &Options::ReportsMaxBytes, 1},
      {"message-byte-rate", FlagKind::kNumber, nullptr, nullptr, &Options::MessageByteRate, 1},
      {"max-queued-bytes", FlagKind::kNumber, nullptr, nullptr, &Options::MaxQueuedBytes, 1 << 20},
      {"request-timeout", FlagKind::kNumber, nullptr, nullptr, &Options::RequestTimeout, 1},
      {"trusted-proxy", FlagKind::kList, nullptr, &Options::TrustedProxies},
      {"public-url", FlagKind::kText, &Options::PublicUrl},
      {"metrics-listen", FlagKind::kText, &Options::MetricsListen},
  };
  return kFlags;
}

const Flag* FindFlag(std::string_view name) {
  for (const auto& f : Flags()) {
    if (name == f.Name) return &f;
  }
  return nullptr;
}

base::Status SetNumber(Options& o, const Flag& f, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < f.Min) {
    return Fail(std::string("--") + f.Name + ": not a number of at least " + std::to_string(f.Min) +
                ": " + text);
  }
  o.*f.Number = v;
  return base::Ok();
}

base::Status ApplyFile(Options& o, std::string& listen, const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(text.error().Wrap("--config"));
  auto doc = base::ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrap("--config " + path));
  if (!doc->is_object()) return Fail("--config " + path + ": not a JSON object");
  for (const auto& [key, value] : doc->items()) {
    std::string where = "--config " + path + ": " + key;
    if (key == "listen") {
      if (!value.is_string()) return Fail(where + ": expected a string");
      listen = value.get<std::string>();
      continue;
    }
    const Flag* f = FindFlag(key);
    if (!f) return Fail(where + ": unknown setting");
    switch (f->Kind) {
      case FlagKind::kText:
        if (!value.is_string()) return Fail(where + ": expected a string");
        o.*f->Text = value.get<std::string>();
        break;
      case FlagKind::kList:
        if (!value.is_array()) return Fail(where + ": expected a list of strings");
        (o.*f->List).clear();
        for (const auto& v : value) {
          if (!v.is_string()) return Fail(where + ": expected a list of strings");
          (o.*f->List).push_back(v.get<std::string>());
        }
        break;
      case FlagKind::kNumber:
        if (!value.is_number_integer()) return Fail(where + ": expected an integer");
        if (auto s = SetNumber(o, *f, std::to_string(value.get<int64_t>())); !s) {
          return base::Fail(s.error());
        }
        break;
    }
  }
  return base::Ok();
}

// A scheme and a host, an optional port, nothing after: the origin's address, from
// which pages are served and against which an Origin header is compared.
base::Status CheckPublicUrl(const std::string& url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return Fail("--public-url: expected http:// or https:// and a host: " + url);
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return Fail("--public-url: expected a scheme and a host, and no path: " + url);
  }
  return base::Ok();
}

}  // namespace

base::Status SplitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return Fail("--listen: expected HOST:PORT: " + s);
  host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string p = s.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || errno != 0 || v < 0 || v > 65535) {
    return Fail("--listen: bad port: " + s);
  }
  port = static_cast<uint16_t>(v);
  return base::Ok();
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  // First pass: split into name/value pairs and find --config.
  std::vector<std::pair<std::string, std::string>> given;
  std::string config;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "--help" || a == "-h") {
      Options o;
      o.Help = true;
      return o;
    }
    if (a.rfind("--", 0) != 0) return Fail("unexpected argument: " + a);
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return Fail("--" + name + ": missing value");
      value = args[++i];
    }
    if (name == "config") {
      config = value;
    } else if (name != "listen" && !FindFlag(name)) {
      return Fail("unknown flag --" + name);
    } else {
      given.emplace_back(name, value);
    }
  }

  Options o;
  std::string listen;
  if (!config.empty()) {
    if (auto s = ApplyFile(o, listen, config); !s) return Fail(s.error());
  }
  std::set<std::string> listsSeen;
  for (const auto& [name, value] : given) {
    if (name == "listen") {
      listen = value;
      continue;
    }
    const Flag& f = *FindFlag(name);
    switch (f.Kind) {
      case FlagKind::kText:
        o.*f.Text = value;
        break;
      case FlagKind::kList:
        if (listsSeen.insert(name).second) (o.*f.List).clear();
        (o.*f.List).push_back(value);
        break;
      case FlagKind::kNumber:
        if (auto s = SetNumber(o, f, value); !s) return Fail(s.error());
        break;
    }
  }
  if (listen.empty()) return Fail("--listen HOST:PORT is required");
  if (auto s = SplitHostPort(listen, o.ListenHost, o.ListenPort); !s) return Fail(s.error());
  if (o.TlsCert.empty() != o.TlsKey.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  for (const auto& p : o.TrustedProxies) {
    if (auto r = base::http::ParsePrefix(p); !r) return Fail(r.error().Wrap("--trusted-proxy"));
  }
  if (!o.PublicUrl.empty()) {
    if (auto s = CheckPublicUrl(o.PublicUrl); !s) return Fail(s.error());
    while (o.PublicUrl.ends_with('/')) o.PublicUrl.pop_back();
  }
  if (!o.MetricsListen.empty()) {
    if (auto s = SplitHostPort(o.MetricsListen, o.MetricsHost, o.MetricsPort); !s) {
      return Fail("--metrics-listen: expected HOST:PORT: " + o.MetricsListen);
    }
  }
  return o;
}

std::string Usage(const std::string& program) {
  return "usage: " + program +
         " --listen HOST:PORT [flags]\n"
         "  --config FILE             JSON object with any of the settings below (flags win)\n"
         "  --listen HOST:PORT        address to serve on; port 0 picks a free port\n"
         "  --tls-cert FILE           PEM certificate chain; with --tls-key serves HTTPS\n"
         "  --tls-key FILE            PEM private key\n"
         "  --ice URL                 STUN URL served by /api/trelm/ice (repeatable)\n"
         "  --relay URL               TURN URL served by /api/trelm/relay (repeatable)\n"
         "  --relay-secret-file FILE  the TURN server's static auth secret\n"
         "  --relay-ttl SECONDS       lifetime of relay credentials (3600)\n"
         "  --relay-quota N           relay credential requests per network per UTC day (200)\n"
         "  --downloads DIR           files served under /downloads/\n"
         "  --reports FILE            where /api/app-reports appends reports, one per line\n"
         "  --allowed-origin URL      Origin accepted on room sockets, relay credentials\n"
         "                            and reports (repeatable; default: this server's own\n"
         "                            URL); requests without an Origin are programs'\n"
         "  --room-limit N            members per room (16)\n"
         "  --max-connections N       open connections at most (1024); the last eighth\n"
         "                            goes only to networks that hold no connection yet\n"
         "  --max-connections-per-network N\n"
         "                            open connections of one IPv4 address or IPv6 /64 (64)\n"
         "  --max-rooms-per-network N rooms that one network's members are in at once (16)\n"
         "  --alone-timeout SECONDS   a member alone in its room this long is closed with\n"
         "                            4001 and may join again (1800); pings do not count\n"
         "  --report-quota N          reports per network per UTC day (50)\n"
         "  --report-bytes-per-network N\n"
         "                            bytes of reports per network per UTC day (4 MiB)\n"
         "  --report-bytes-per-day N  bytes of reports from all networks per UTC day (64 MiB)\n"
         "  --reports-max-bytes N     past this size the reports file becomes FILE.1,\n"
         "                            replacing the older one (16 MiB; twice this is kept)\n"
         "  --message-byte-rate N     bytes a second that one room socket may send on\n"
         "                            average, with bursts of up to 2 MiB (262144)\n"
         "  --max-queued-bytes N      bytes queued for all room sockets together; past it\n"
         "                            a member that is not reading is dropped (256 MiB)\n"
         "  --request-timeout SECONDS time to receive one request, idle wait included (20)\n"
         "  --trusted-proxy ADDR/PREFIX\n"
         "                            a reverse proxy in front of the origin (repeatable; IPv4\n"
         "                            or IPv6, a bare address is one host). For connections\n"
         "                            from these, the client is the one named by a PROXY\n"
         "                            header (v1 or v2, plain HTTP only) or else by\n"
         "                            X-Forwarded-For (its right-most address that is not a\n"
         "                            trusted proxy); every limit per network counts it.\n"
         "                            Anyone else is its socket's address, whatever it sends.\n"
         "  --public-url URL          the address the origin is reached at, such as\n"
         "                            https://sync.example.org (default: the listen address);\n"
         "                            the default allowed Origin, and the visitor page's\n"
         "                            policy takes it for whether it runs on this machine\n"
         "  --metrics-listen HOST:PORT\n"
         "                            serve /metrics (Prometheus text) and /healthz here, on\n"
         "                            a listener of its own to keep private; without it\n"
         "                            /metrics is not served at all. /healthz is also\n"
         "                            served on --listen\n"
         "Room sockets take messages of up to 1 MiB, 50 a second on average with bursts\n"
         "of up to 200 and within the byte rate; a larger message closes the socket (1009),\n"
         "messages beyond the rates are dropped and answered once with an \"error\" of\n"
         "code \"rate_limited\". Up to 2 MiB are queued for a member that does not read;\n"
         "beyond that it is dropped.\n";
}

}  // namespace veltrane::origin
