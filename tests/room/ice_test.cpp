// ICE server lists, the port-53 twins, the origin's answers, the relay cache and
// quota mark, and the route check's answers that need no relay, against a small
// in-process origin.
#include "room/ice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "base/http/server.h"
#include "base/http/url.h"
#include "room/room.h"
#include "room/routes.h"

namespace veltrane::room {
namespace {

namespace http = base::http;

TEST(IceTest, Port53Twins) {
  std::vector<IceServer> in = {
      {{"stun:s.example:3478", "stun:s.example:19302", "turn:t.example:3478?transport=udp",
        "turn:t.example:3478?transport=tcp", "turns:t.example:443?transport=tcp"},
       "u",
       "c",
       ""},
      {{"turn:u.example:3478?transport=udp"}, "", "", ""}};
  auto out = WithPort53(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Urls,
            (std::vector<std::string>{
                "stun:s.example:3478", "stun:s.example:19302", "turn:t.example:3478?transport=udp",
                "turn:t.example:3478?transport=tcp", "turns:t.example:443?transport=tcp",
                "stun:s.example:53", "turn:t.example:53?transport=udp"}));
  EXPECT_EQ(out[1].Urls, (std::vector<std::string>{"turn:u.example:3478?transport=udp",
                                                   "turn:u.example:53?transport=udp"}));
  EXPECT_EQ(out[0].Username, "u");
}

TEST(IceTest, ParseIceServers) {
  auto ok = ParseIceServers(base::Json::parse(
      R"([{"urls":"stun:a:1"},{"urls":["turn:b:2","turn:c:3"],"username":"u","credential":"p"}])"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Urls, std::vector<std::string>{"stun:a:1"});
  EXPECT_EQ((*ok)[1].Credential, "p");
  auto rtc = ToRtc(*ok);
  ASSERT_EQ(rtc.size(), 3u);
  EXPECT_EQ(rtc[2].Url, "turn:c:3");
  EXPECT_EQ(rtc[2].Username, "u");
  for (const char* bad : {R"({"urls":"x"})", R"([5])", R"([{"urls":5}])", R"([{"urls":[1]}])",
                          R"([{"urls":"a","username":7}])"}) {
    EXPECT_FALSE(ParseIceServers(base::Json::parse(bad))) << bad;
  }
}

TEST(IceTest, ParseUrl) {
  struct Case {
    const char* In;
    bool Ok;
    const char *Scheme, *Host, *Port, *Target;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:8080", true, "http", "127.0.0.1", "8080", "/"},
           {"https://ex.example/a?b=1#f", true, "https", "ex.example", "443", "/a?b=1"},
           {"WS://[::1]:9/x", true, "ws", "::1", "9", "/x"},
           {"ftp://a/", false, "", "", "", ""},
           {"http://u@a/", false, "", "", "", ""},
           {"http://a:x/", false, "", "", "", ""},
           {"http:///", false, "", "", "", ""},
           {"http://a:65535/", true, "http", "a", "65535", "/"},
           {"http://a:99999/", false, "", "", "", ""},
           {"http://a:65536/", false, "", "", "", ""},
           {"http://a:0/", false, "", "", "", ""},
           {"http://a/b c", false, "", "", "", ""},
           {"http://a/?q=a\tb", false, "", "", "", ""},
           {"http://a/\r\nX: y", false, "", "", "", ""},
           {"http://a b/", false, "", "", "", ""},
           {"http://a%2F/", false, "", "", "", ""},
           {"http://[zz]/", false, "", "", "", ""},
           {"http://a:1:2/", false, "", "", "", ""},
           {"http:/a/", false, "", "", "", ""},
           {"http://0x7f.1:8/", true, "http", "127.0.0.1", "8", "/"},
           {"http://a/x/../y?q=1", true, "http", "a", "80", "/x/../y?q=1"},
       }) {
    auto u = http::ParseUrl(c.In);
    ASSERT_EQ(u.has_value(), c.Ok) << c.In;
    if (!c.Ok) continue;
    EXPECT_EQ(u->Scheme, c.Scheme);
    EXPECT_EQ(u->Host, c.Host);
    EXPECT_EQ(u->Port, c.Port);
    EXPECT_EQ(u->Target, c.Target);
  }
}

// An origin whose answers the test sets.
class FakeOrigin {
 public:
  FakeOrigin() {
    http::ServerOptions opt;
    opt.Handle = [this](const http::Request& r) {
      std::lock_guard lock(mu_);
      if (r.Path() == "/api/trelm/ice") {
        IceHits++;
        return http::Response::Json(iceStatus_, iceBody_);
      }
      if (r.Path() == "/api/trelm/relay" && r.Method() == "POST") {
        RelayHits++;
        return http::Response::Json(relayStatus_, relayBody_);
      }
      return http::Response::Empty(404);
    };
    server_ = std::make_unique<http::Server>(std::move(opt));
    EXPECT_TRUE(server_->Start("127.0.0.1", 0));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/"; }
  void Set(unsigned is, std::string ib, unsigned rs, std::string rb) {
    std::lock_guard lock(mu_);
    iceStatus_ = is;
    iceBody_ = std::move(ib);
    relayStatus_ = rs;
    relayBody_ = std::move(rb);
  }
  std::atomic<int> IceHits{0}, RelayHits{0};

 private:
  std::mutex mu_;
  unsigned iceStatus_ = 200, relayStatus_ = 200;
  std::string iceBody_ = R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})";
  std::string relayBody_;
  std::unique_ptr<http::Server> server_;
};

TEST(IceTest, OriginAnswers) {
  FakeOrigin o;
  auto ctx = base::Context::Background();
  struct Case {
    unsigned Status;
    const char* Body;
    bool Relay;
    const char* Want;  // error text; "" for success
  };
  for (const auto& c : std::vector<Case>{
           {200, R"({"iceServers":[]})", false, "room: no ICE servers"},
           {200, R"({})", false, "room: no ICE servers"},
           {500, "{}", false, "room: /api/trelm/ice answered 500"},
           {429, R"({"error":{"code":"relay_quota_exceeded"}})", true,
            "room: this network's relay allowance for today is used up"},
           {429, R"({"error":{"code":"other"}})", true, "room: /api/trelm/relay answered 429"},
           {429, "not json", true, "room: /api/trelm/relay answered 429"},
           {200, R"({"iceServers":[{"urls":"turn:127.0.0.1:3478?transport=udp","username":"u"}]})",
            true, ""},
       }) {
    o.Set(c.Status, c.Body, c.Status, c.Body);
    auto got = FetchIceServers(ctx, o.Url(), c.Relay);
    if (*c.Want) {
      ASSERT_FALSE(got) << c.Body;
      EXPECT_EQ(got.error().Text(), c.Want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ((*got)[0].Urls.back(), "turn:127.0.0.1:53?transport=udp");
    }
  }
  o.Set(200, "{not json", 200, "");
  EXPECT_FALSE(FetchIceServers(ctx, o.Url(), false));
  // Nothing listens: a transport error.
  EXPECT_FALSE(FetchIceServers(ctx, "http://127.0.0.1:1", false));
}

int64_t UtcMillis(int y, int mon, int d, int h, int m) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

TEST(IceTest, RelayCacheAndQuotaDay) {
  FakeOrigin o;
  std::atomic<int64_t> now{UtcMillis(2026, 12, 16, 23, 50)};
  Config cfg;
  cfg.Origin = o.Url();
  cfg.Now = [&] { return now.load(); };
  auto room = Room::New(nullptr, {}, cfg);

  o.Set(200, "", 429, R"({"error":{"code":"relay_quota_exceeded"}})");
  EXPECT_FALSE(room->RelayQuotaUsed());
  auto r = room->RelayServers();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsQuotaError(r.error()));
  EXPECT_TRUE(room->RelayQuotaUsed());
  now = UtcMillis(2026, 12, 16, 23, 59);
  EXPECT_TRUE(room->RelayQuotaUsed());
  now = UtcMillis(2026, 12, 17, 0, 0);
  EXPECT_FALSE(room->RelayQuotaUsed());  // a new UTC day, without a new request

  now = UtcMillis(2026, 12, 17, 0, 5);
  ASSERT_FALSE(room->RelayServers());
  EXPECT_TRUE(room->RelayQuotaUsed());
  o.Set(200, "", 200,
        R"({"iceServers":[{"urls":"turn:127.0.0.1:9?transport=udp","username":"u"}]})");
  int before = o.RelayHits;
  ASSERT_TRUE(room->RelayServers());
  EXPECT_FALSE(room->RelayQuotaUsed());  // a success clears the mark
  ASSERT_TRUE(room->RelayServers());     // within 50 minutes: from the cache
  EXPECT_EQ(o.RelayHits, before + 1);
}

TEST(IceTest, RouteCheckWithoutRelays) {
  auto ctx = base::Context::Background();
  auto all = [](const Routes& r, const char* v) {
    return r.RelayUdp == v && r.RelayUdp443 == v && r.RelayUdp53 == v && r.RelayTcp == v &&
           r.RelayHttp == v;
  };
  // The origin is down.
  Routes down = CheckRoutes(ctx, "http://127.0.0.1:1", true);
  EXPECT_EQ(down.Site, "blocked");
  EXPECT_TRUE(all(down, "unavailable"));

  FakeOrigin o;
  o.Set(200, "{}", 429, R"({"error":{"code":"relay_quota_exceeded"}})");
  Routes quota = CheckRoutes(ctx, o.Url(), true);
  EXPECT_EQ(quota.Site, "ok");
  EXPECT_TRUE(all(quota, "quota"));

  // Servers without a user name: nothing to probe.
  o.Set(200, "{}", 200, R"({"iceServers":[{"urls":["turn:127.0.0.1:3478?transport=udp"]}]})");
  Routes anon = CheckRoutes(ctx, o.Url(), true);
  EXPECT_EQ(anon.Site, "ok");
  EXPECT_TRUE(all(anon, "unavailable"));

  o.Set(503, "{}", 200, "{}");
  EXPECT_EQ(CheckRoutes(ctx, o.Url(), true).Site, "blocked");
}

}  // namespace
}  // namespace veltrane::room
