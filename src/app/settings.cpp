// The settings server: guards, the page, and the JSON actions.
#include "app/settings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "web/pages.h"

namespace veltrane::app {

namespace {

constexpr size_t kMaxBody = 16384;
constexpr std::string_view kPlaceholder = "__NONCE__";
constexpr const char* kPageFile = "settings-page.json";
constexpr std::string_view kOpenPrefix = "/open/";
// Where the page trades the bootstrap cookie for the session (the cookie's path).
constexpr const char* kTradePath = "/api/session";
// The most one-time codes that wait to be used; a new one then replaces the oldest.
constexpr size_t kMaxCodes = 32;

// What the last run kept: its port, the session secret and the page key. Files of
// older versions hold "session", the value they put in a lasting cookie, which every
// server on 127.0.0.1 the browser visited may have seen: it is not taken, and a new
// secret is made.
struct PageRecord {
  int64_t Port = 0;
  std::string Secret;  // absent in files of older versions: a new one is made
  std::string Key;     // absent in files of older versions: a new one is made
};

PageRecord ReadPageRecord(const std::string& dir) {
  PageRecord r;
  auto text = base::ReadFile(base::JoinPath(dir, kPageFile));
  if (!text) return r;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object() || !base::ReadField(*j, "port", r.Port) ||
      !base::ReadField(*j, "secret", r.Secret) || !base::ReadField(*j, "key", r.Key) ||
      r.Port < 1 || r.Port > 65535) {
    return {};
  }
  if (r.Secret.size() < 32) r.Secret.clear();
  if (r.Key.size() < 32) r.Key.clear();
  return r;
}

// Takes a single-use value out of table: whether it was there and had not ended.
bool TakeOnce(std::map<std::string, int64_t>& table, std::string_view value, int64_t now) {
  auto it = table.find(std::string(value));
  if (it == table.end()) return false;
  bool valid = it->second > now;
  table.erase(it);  // used once, whatever the outcome
  return valid;
}

// A new single-use value in table, good until now + life. Ended ones are dropped
// first; a full table drops its oldest rather than refusing the user a new one.
std::string IssueOnce(std::map<std::string, int64_t>& table, int64_t now, int64_t life) {
  std::erase_if(table, [&](const auto& c) { return c.second <= now; });
  if (table.size() >= kMaxCodes) {
    table.erase(std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  std::string value = base::RandomText(24);
  table[value] = now + life;
  return value;
}

// Whether a Host header names this computer's loopback: 127.0.0.1, localhost or
// [::1], with any port (a tunnel such as "ssh -L 8080:127.0.0.1:PORT" makes the
// browser send its own end's port) or none. Any other name may be one an attacker
// points at 127.0.0.1 (DNS rebinding), and is refused.
bool LoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return false;
    name = host.substr(0, colon);
  }
  std::string lower = base::Lower(name);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// HMAC-SHA256 of data under key, in lower-case hex.
std::string HmacHex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// Compares secrets in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The value of the cookie name in a Cookie header ("" when absent).
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

// JSON text as the page receives it: <, > and & escaped inside strings, so that no
// answer can be read as markup, and a line end.
std::string SafeJson(const base::OrderedJson& j) {
  std::string raw = j.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// An answer of the page or its API: never kept, framed or told where it came from.
base::http::Response Secure(base::http::Response r) {
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Headers.emplace_back("X-Frame-Options", "DENY");
  r.Headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

// The page, with a fresh nonce per answer: only its own script and style run.
base::http::Response PageResponse() {
  std::string nonce = base::RandomText(18);
  std::string page(web::SettingsPage());
  for (size_t at = page.find(kPlaceholder); at != std::string::npos;
       at = page.find(kPlaceholder, at + nonce.size())) {
    page.replace(at, kPlaceholder.size(), nonce);
  }
  base::http::Response r;
  r.Status = 200;
  r.ContentType = "text/html; charset=utf-8";
  r.Body = std::move(page);
  r.Headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" +
                             nonce +
                             "'; connect-src 'self'; img-src data:; base-uri 'none'; "
                             "form-action 'none'; frame-ancestors 'none'");
  return r;
}

}  // namespace

Settings::Settings(std::shared_ptr<Runner> runner, Desktop desktop)
    : runner_(std::move(runner)), desktop_(std::move(desktop)), token_(base::RandomText(24)) {}

Settings::~Settings() {
  Stop();
  quitting_.Wait();
}

base::Status Settings::Start(uint16_t port) {
  PageRecord last = ReadPageRecord(runner_->Dir());
  session_ = last.Secret.empty() ? base::RandomText(24) : last.Secret;
  pageKey_ = last.Key.empty() ? base::RandomText(24) : last.Key;
  auto listen = [&](uint16_t p) {
    base::http::ServerOptions o;
    o.Handle = [this](const base::http::Request& req) { return Handle(req); };
    o.MaxBody = kMaxBody;
    // Every local program may connect: places enough that a few hundred half-sent
    // requests leave room, and a short limit for a request's head, so that a place
    // held without sending comes free again soon.
    o.MaxConnections = 512;
    o.HeadTimeout = std::chrono::seconds(5);
    // Choosers keep a request (and its thread) until the user has chosen.
    o.Threads = 4;
    o.Logger = runner_->Log();
    server_ = std::make_unique<base::http::Server>(std::move(o));
    return server_->Start("127.0.0.1", p);
  };
  base::Status st = base::Ok();
  if (port == 0 && last.Port > 0) {
    st = listen(static_cast<uint16_t>(last.Port));
    if (!st) {
      runner_->Log().Info("the settings port of the last run is taken; another is used",
                          {{"port", last.Port}});
    }
  }
  if (port != 0 || last.Port == 0 || !st) st = listen(port);
  if (!st) return base::Fail(st.error());
  host_ = "127.0.0.1:" + std::to_string(server_->Port());
  if (auto kept = remember(); !kept) {
    runner_->Log().Warn("the settings port and session cannot be kept", {{"err", kept.error()}});
  }
  return base::Ok();
}

base::Status Settings::remember() const {
  base::OrderedJson j;
  j["port"] = server_->Port();
  j["secret"] = session_;
  j["key"] = pageKey_;
  return base::WriteFileAtomic(base::JoinPath(runner_->Dir(), kPageFile), j.dump(), 0600);
}

void Settings::Stop() {
  if (server_) server_->Stop();
}

std::string Settings::URL() const {
  return "http://" + host_ + "/s/" + token_ + "/";
}

std::string Settings::CookieName() const {
  return "veltrane_" + std::to_string(server_ ? server_->Port() : 0);
}

std::string Settings::OpenURL() {
  std::lock_guard lock(codesMu_);
  std::string code = IssueOnce(codes_, Now(), kCodeLife);
  return "http://" + host_ + std::string(kOpenPrefix) + code;
}

base::http::Response Settings::open(std::string_view code) {
  using base::http::Response;
  std::string boot;
  {
    int64_t now = Now();
    std::lock_guard lock(codesMu_);
    if (TakeOnce(codes_, code, now)) boot = IssueOnce(boots_, now, kBootLife);
  }
  Response r;
  if (boot.empty()) {
    r = Response::Text(404, "這個網址已經用過或已經過期。請重新開啟 Veltrane。\n");
  } else {
    r = Response::Empty(303);
    r.Headers.emplace_back("Location", "/");
    // Sent only to the trade, and only for seconds: cookies reach every port of this
    // address, so this one must be worth nothing soon after the page has loaded.
    r.Headers.emplace_back("Set-Cookie", CookieName() + "=" + boot + "; Path=" + kTradePath +
                                             "; Max-Age=" + std::to_string(kBootLife / 1000) +
                                             "; HttpOnly; SameSite=Strict");
  }
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

base::http::Response Settings::trade(const base::http::Request& req) {
  using base::http::Response;
  std::string_view boot = CookieValue(req.Header("Cookie"), CookieName());
  bool valid = false;
  if (!boot.empty()) {
    std::lock_guard lock(codesMu_);
    valid = TakeOnce(boots_, boot, Now());
  }
  Response r = Response::Text(404, "404 page not found\n");
  if (valid) {
    base::OrderedJson j;
    j["session"] = session_;
    r = Response::Json(200, SafeJson(j));
  }
  // Traded or not, the browser forgets the bootstrap cookie.
  r.Headers.emplace_back("Set-Cookie", CookieName() + "=; Path=" + kTradePath +
                                           "; Max-Age=0; HttpOnly; SameSite=Strict");
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

base::http::Response Settings::hello(std::string_view query) const {
  using base::http::Response;
  // Over the address this program listens on, whatever Host the request names: a
  // program that took the port of the last run must not get this one's proof for it
  // by asking with that port's Host.
  std::string_view nonce = query.starts_with("n=") ? query.substr(2) : std::string_view();
  bool fits =
      !nonce.empty() && nonce.size() <= 64 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
  Response r = fits ? Response::Text(200, HmacHex(pageKey_, host_ + " " + std::string(nonce)))
                    : Response::Text(400, "bad nonce\n");
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::optional<Settings::Admission> Settings::admitted(const base::http::Request& req) const {
  const std::string prefix = "/s/" + token_ + "/";
  std::string_view path = req.Path();
  if (path.starts_with(prefix)) return Admission{path.substr(prefix.size()), true};
  std::string_view session = req.Header(kSessionHeader);
  if (!session.empty() && SameSecret(session, session_) && path.starts_with("/")) {
    return Admission{path.substr(1), false};
  }
  return std::nullopt;
}

std::string Settings::StateBody(const std::string& warning) const {
  State s = runner_->Report();
  Config c = runner_->Current();
  base::OrderedJson j;
  j["acceptRoot"] = c.AcceptRoot;
  j["deviceName"] = c.DeviceName;
  j["product"] = "Veltrane";
  // For the page to tell this program from another one on its port (hello).
  j["pageKey"] = pageKey_;
  // The address the proof names; a tab that came through a tunnel knows another.
  j["address"] = host_;
  j["state"] = s.ToJson();
  if (!warning.empty()) j["warning"] = warning;
  return SafeJson(j);
}

base::http::Response Settings::Handle(const base::http::Request& req) {
  using base::http::Response;
  std::string_view host = req.Header("Host");
  if (!LoopbackHost(host)) return Response::Text(403, "forbidden\n");
  // A page of another origin (another port of this address included) that sends a
  // request here, with the cookie or without. The page's own origin is the address
  // the browser asked for, which is another one through a tunnel.
  if (req.HasHeader("Origin") && req.Header("Origin") != "http://" + std::string(host)) {
    return Response::Text(403, "forbidden\n");
  }
  std::string_view path = req.Path();
  if (path.starts_with(kOpenPrefix) && req.Method() == "GET") {
    return open(path.substr(kOpenPrefix.size()));
  }
  if (path == "/hello" && req.Method() == "GET") return hello(req.Query());
  if (path == kTradePath && req.Method() == "POST") return trade(req);
  auto admission = admitted(req);
  // The page holds no secret and no state (they come from the API), so a browser
  // reloading it needs none: its script sends the session with every call.
  if (!admission && path == "/" && req.Method() == "GET") admission = Admission{"", false};
  if (!admission) return Response::Text(404, "404 page not found\n");
  std::string_view action = admission->Action;

  if (action.empty()) return Secure(PageResponse());
  if (req.Method() == "POST" && action == "api/quit" && OnQuit) {
    quitting_.Go(OnQuit);
    return Secure(Response::Empty(204));
  }
  if (req.Method() == "GET" && action == "api/state") {
    return Secure(Response::Json(200, StateBody()));
  }
  // A one-time address for the front to open; only with the token, which the front
  // read from service.json.
  if (req.Method() == "POST" && action == "api/open" && admission->ByToken) {
    base::OrderedJson j;
    j["url"] = OpenURL();
    return Secure(Response::Json(200, SafeJson(j)));
  }
  if (req.Method() != "POST" || req.Header("Content-Type") != "application/json") {
    return Secure(Response::Text(405, "method\n"));
  }
  auto done = Do(action, req.Msg.body());
  if (!done) {
    if (done.error().Kind() == base::ErrorKind::kUnsupported) {
      return Secure(Response::Text(404, "404 page not found\n"));
    }
    base::OrderedJson e;
    e["error"] = done.error().Text();
    return Secure(Response::Json(400, SafeJson(e)));
  }
  return Secure(Response::Json(200, StateBody(*done)));
}

}  // namespace veltrane::app
