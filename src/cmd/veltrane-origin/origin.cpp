#include "cmd/veltrane-origin/origin.h"

#include <chrono>
#include <cstdio>

#include "base/file.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timer.h"
#include "cmd/veltrane-origin/pages.h"
#include "cmd/veltrane-origin/rate.h"

namespace veltrane::origin {

namespace {

using base::http::Request;
using base::http::Response;

constexpr std::string_view kRoomPrefix = "/api/trelm/rooms/";
constexpr std::string_view kRoomSuffix = "/socket";
constexpr std::string_view kDownloads = "/downloads/";

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Origins compare without trailing "/" and without regard to case.
std::string NormalOrigin(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return base::Lower(s);
}

Response MethodNotAllowed(std::string_view allow) {
  Response r = Response::Text(405, "method not allowed\n");
  r.Headers.emplace_back("Allow", std::string(allow));
  return r;
}

int64_t UnixNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

Response Healthz(const Request& req) {
  if (req.Method() != "GET" && req.Method() != "HEAD") return MethodNotAllowed("GET, HEAD");
  Response r = Response::Text(200, "ok\n");
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The metrics label of a refused join's reason.
Refusal JoinRefusal(std::string_view why) {
  if (why == "origin not allowed") return Refusal::kOriginNotAllowed;
  if (why == "room full") return Refusal::kRoomFull;
  if (why == "too many rooms for this network") return Refusal::kRoomsPerNetwork;
  return Refusal::kBadJoin;
}

Response ErrorJson(unsigned status, std::string_view code) {
  base::Json j;
  j["error"]["code"] = code;
  return Response::Json(status, j.dump());
}

// The messages of one room socket: keep-alive, rate limit, then the room.
class MemberConnection : public base::http::WebSocketHandler {
 public:
  MemberConnection(Rooms& rooms, Counters& counters, std::string room, std::string id,
                   std::weak_ptr<base::http::WebSocket> ws, double byteRate)
      : rooms_(rooms),
        counters_(counters),
        room_(std::move(room)),
        id_(std::move(id)),
        ws_(std::move(ws)),
        bucket_(kMessageRate, kMessageBurst),
        bytes_(byteRate, kMessageByteBurst) {}

  void OnMessage(std::string_view data, bool text) override {
    auto ws = ws_.lock();
    if (!ws) return;
    // Both count: many small messages cost the rooms' lock, large ones the queues.
    auto now = TokenBucket::Clock::now();
    if (!bucket_.Take(now) || !bytes_.Take(now, static_cast<double>(data.size()))) {
      // Refused; said once per run of refusals so that a flood gets no flood back.
      counters_.Refused(Refusal::kRateLimited);
      if (!told_) ws->Send(ErrorMessage("rate_limited"));
      told_ = true;
      return;
    }
    told_ = false;
    if (!text) {
      ws->Send(ErrorMessage("invalid_json"));
    } else if (data == "ping") {
      ws->Send("pong");
    } else {
      rooms_.Handle(room_, id_, data);
    }
  }

  void OnClose() override { rooms_.Leave(room_, id_); }

 private:
  Rooms& rooms_;
  Counters& counters_;
  std::string room_, id_;
  std::weak_ptr<base::http::WebSocket> ws_;
  TokenBucket bucket_;  // messages
  TokenBucket bytes_;   // their bytes
  bool told_ = false;
};

}  // namespace

Origin::Origin(const Options& options, base::Logger logger)
    : opt_(options),
      log_(logger),
      quota_(options.RelayQuota),
      reportQuota_({options.ReportQuota, options.ReportNetBytes, options.ReportDayBytes}),
      rooms_(RoomLimits{static_cast<size_t>(options.RoomLimit),
                        static_cast<size_t>(options.MaxRoomsPerNetwork),
                        std::chrono::seconds(options.AloneTimeout)},
             logger) {}

Origin::~Origin() {
  ctx_->Cancel();
  tasks_.Wait();
}

void Origin::closeAloneMembers() {
  // Often enough that a member goes within a tenth of the limit after it passed.
  auto every = std::clamp<base::Duration>(std::chrono::seconds(opt_.AloneTimeout) / 10,
                                          std::chrono::milliseconds(100), std::chrono::seconds(10));
  base::Ticker ticker(every);
  while (ticker.Wait(ctx_)) rooms_.CloseAlone(Rooms::Clock::now());
}

base::Result<std::unique_ptr<Origin>> Origin::Make(const Options& options, base::Logger logger) {
  std::unique_ptr<Origin> o(new Origin(options, std::move(logger)));
  if (!options.RelaySecretFile.empty()) {
    auto s = base::ReadFile(options.RelaySecretFile);
    if (!s) return base::Fail(s.error().Wrap("--relay-secret-file"));
    std::string secret = *s;
    while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) {
      secret.pop_back();
    }
    if (secret.empty()) return base::Fail("--relay-secret-file: the file is empty");
    o->secret_ = std::move(secret);
  }
  if (!options.Relay.empty() && o->secret_.empty()) {
    return base::Fail("--relay needs --relay-secret-file");
  }
  if (!options.Downloads.empty()) {
    auto d = Downloads::Open(options.Downloads);
    if (!d) return base::Fail(d.error().Wrap("--downloads"));
    o->downloads_.emplace(std::move(*d));
  }
  if (!options.Reports.empty()) {
    auto f = ReportFile::Open(options.Reports, options.ReportsMaxBytes);
    if (!f) return base::Fail(f.error().Wrap("--reports"));
    o->reports_ = std::make_unique<ReportFile>(std::move(*f));
  }
  Origin* self = o.get();
  o->tasks_.Go([self] { self->closeAloneMembers(); });
  return o;
}

void Origin::SetOwnUrl(const std::string& url) {
  std::lock_guard lock(mu_);
  ownUrl_ = url;
}

Response Origin::Handle(const Request& req) {
  std::string_view path = req.Path();
  Response res;
  if (path == "/healthz") {
    res = Healthz(req);
  } else if (path == "/api/trelm/ice") {
    res = ice(req);
  } else if (path == "/api/trelm/relay") {
    res = foreign(req) ? ErrorJson(403, "origin_not_allowed") : relay(req);
  } else if (path.starts_with(kDownloads)) {
    res = download(req);
  } else if (path == "/api/app-reports") {
    res = foreign(req) ? ErrorJson(403, "origin_not_allowed") : report(req);
  } else if (path.starts_with(kVisitorPrefix)) {
    bool loopback;
    {
      std::lock_guard lock(mu_);
      loopback = ownUrl_.starts_with("http://127.0.0.1:") ||
                 ownUrl_.starts_with("http://localhost:") || ownUrl_.starts_with("http://[::1]:");
    }
    res = VisitorResponse(req.Method(), path, loopback);
  } else {
    res = Response::Text(404, "not found\n");
  }
  // Room sockets carry the room code in the path: that stays out of the log.
  std::string shown = path.starts_with(kRoomPrefix) ? std::string(kRoomPrefix) + "..."
                                                    : std::string(path.substr(0, 200));
  log_.Info("request", {{"method", std::string(req.Method())},
                        {"path", shown},
                        {"status", res.Status},
                        {"remote", req.Remote}});
  return res;
}

Response Origin::HandleMetrics(const Request& req, const base::http::ServerStats& server) {
  if (req.Path() == "/healthz") return Healthz(req);
  if (req.Path() != "/metrics") return Response::Text(404, "not found\n");
  if (req.Method() != "GET") return MethodNotAllowed("GET");
  Response r;
  r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  r.Body = MetricsText(counters_, rooms_.Stats(), server, static_cast<size_t>(opt_.MaxQueuedBytes));
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Origin::ice(const Request& req) {
  if (req.Method() != "GET") return MethodNotAllowed("GET");
  base::Json servers = base::Json::array();
  if (!opt_.Ice.empty()) servers.push_back({{"urls", opt_.Ice}});
  base::Json j;
  j["iceServers"] = servers;
  Response r = Response::Json(200, j.dump());
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Origin::relay(const Request& req) {
  if (req.Method() != "POST") return MethodNotAllowed("POST");
  if (opt_.Relay.empty()) return ErrorJson(503, "relay_unavailable");
  std::string network = NetworkOf(req.Remote);
  int64_t unixNow = UnixNow();
  if (!quota_.Take(network, unixNow)) {
    counters_.Refused(Refusal::kRelayQuota);
    log_.Warn("relay quota used up", {{"remote", req.Remote}});
    return ErrorJson(429, "relay_quota_exceeded");
  }
  TurnCredential c =
      MakeTurnCredential(secret_, unixNow + opt_.RelayTtl, Hex(base::RandomBytes(8)));
  counters_.RelayIssued();
  base::OrderedJson server;
  server["urls"] = opt_.Relay;
  server["username"] = c.Username;
  server["credential"] = c.Credential;
  server["credentialType"] = "password";
  base::OrderedJson j;
  j["iceServers"] = base::OrderedJson::array({server});
  Response r = Response::Json(200, j.dump());
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Response Origin::download(const Request& req) {
  if (req.Method() != "GET") return MethodNotAllowed("GET");
  if (!downloads_) return Response::Text(404, "not found\n");
  auto name = base::http::PercentDecode(req.Path().substr(kDownloads.size()));
  if (!name) return Response::Text(404, "not found\n");
  auto file = downloads_->OpenFile(*name);
  if (!file) return Response::Text(404, "not found\n");
  Response r;
  r.ContentType = "application/octet-stream";
  r.Headers.emplace_back("Cache-Control", "no-cache");
  r.File = std::move(*file);
  return r;
}

Response Origin::report(const Request& req) {
  if (req.Method() != "POST") return MethodNotAllowed("POST");
  if (!reports_) return Response::Text(404, "not found\n");
  auto line = ReportLine(req.Msg.body());
  if (!line) return Response::Text(400, line.error().Text() + "\n");
  // Counted once valid, so that a client's mistakes do not use up its day; the bytes
  // are those stored, with the line end.
  if (!reportQuota_.Take(NetworkOf(req.Remote), static_cast<int64_t>(line->size()) + 1,
                         UnixNow())) {
    counters_.Refused(Refusal::kReportQuota);
    log_.Warn("report quota used up", {{"remote", req.Remote}});
    return ErrorJson(429, "report_quota_exceeded");
  }
  if (auto s = reports_->Append(std::move(*line)); !s) {
    log_.Error("report not stored", {{"err", s.error()}});
    return Response::Text(500, "report not stored\n");
  }
  counters_.ReportTaken();
  return Response::Empty(204);
}

bool Origin::originAllowed(const Request& req) {
  // Desktop programs may send no Origin at all; browsers always do.
  if (!req.HasHeader("Origin")) return true;
  std::string origin = NormalOrigin(req.Header("Origin"));
  if (opt_.AllowedOrigins.empty()) {
    // The own URL, or the address the request was sent to: the visitor page of this
    // origin under whatever name it was opened (a cross-site page's Origin differs).
    std::lock_guard lock(mu_);
    std::string scheme = ownUrl_.starts_with("https://") ? "https://" : "http://";
    if (req.HasHeader("Host") && origin == NormalOrigin(scheme + std::string(req.Header("Host")))) {
      return true;
    }
    return origin == NormalOrigin(ownUrl_);
  }
  for (const auto& a : opt_.AllowedOrigins) {
    if (origin == NormalOrigin(a)) return true;
  }
  return false;
}

bool Origin::foreign(const Request& req) {
  if (originAllowed(req)) return false;
  counters_.Refused(Refusal::kOriginNotAllowed);
  log_.Info("a page of another site refused",
            {{"origin", std::string(req.Header("Origin").substr(0, 200))}, {"remote", req.Remote}});
  return true;
}

base::http::Upgrade Origin::Upgrade(const Request& req) {
  base::http::Upgrade up;
  std::string_view path = req.Path();
  if (!path.starts_with(kRoomPrefix) || !path.ends_with(kRoomSuffix) ||
      path.size() < kRoomPrefix.size() + kRoomSuffix.size()) {
    up.Refuse = Response::Text(404, "not found\n");
    return up;
  }
  // A refused join is answered with a close code, which the client understands and
  // backs off on; an HTTP error would only look like a network problem to it.
  std::string reason;
  auto code = base::http::PercentDecode(
      path.substr(kRoomPrefix.size(), path.size() - kRoomPrefix.size() - kRoomSuffix.size()));
  auto name = base::http::QueryValue(req.Query(), "name");
  auto key = base::http::QueryValue(req.Query(), "key");
  if (!originAllowed(req)) {
    reason = "origin not allowed";
  } else if (!code || !CheckRoomCode(*code)) {
    reason = "bad room code";
  } else if (!name || !CheckName(*name)) {
    reason = "bad name";
  } else if (!key || !CheckKey(*key)) {
    reason = "bad key";
  }
  std::string remote = req.Remote;
  up.Open = [this, reason, remote, code = code.value_or(""), name = name.value_or(""),
             key = key.value_or("")](const std::shared_ptr<base::http::WebSocket>& ws)
      -> std::shared_ptr<base::http::WebSocketHandler> {
    std::string why = reason;
    std::string id;
    if (why.empty()) {
      auto joined = rooms_.Join(code, name, key, NetworkOf(remote), ws);
      if (joined) {
        id = *joined;
      } else {
        why = joined.error().Text();
      }
    }
    if (!why.empty()) {
      counters_.Refused(JoinRefusal(why));
      log_.Info("join refused", {{"reason", why}, {"remote", remote}});
      ws->Close(kCloseRefused, why);
      return nullptr;
    }
    return std::make_shared<MemberConnection>(rooms_, counters_, code, id, ws,
                                              static_cast<double>(opt_.MessageByteRate));
  };
  return up;
}

}  // namespace veltrane::origin
