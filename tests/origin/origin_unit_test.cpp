// The origin's pure parts: relay credentials and quota, the message rate, join checks,
// settings and reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/http/url.h"
#include "base/json.h"
#include "cmd/veltrane-origin/files.h"
#include "cmd/veltrane-origin/metrics.h"
#include "cmd/veltrane-origin/options.h"
#include "cmd/veltrane-origin/pages.h"
#include "cmd/veltrane-origin/quota.h"
#include "cmd/veltrane-origin/rate.h"
#include "cmd/veltrane-origin/raw_json.h"
#include "cmd/veltrane-origin/relay.h"
#include "cmd/veltrane-origin/rooms.h"

namespace veltrane::origin {
namespace {

TEST(PagesTest, OnlyAnOriginOnThisMachineLetsItsPagesReachPlainHttpOnIt) {
  const std::string pub = VisitorCsp(false), local = VisitorCsp(true);
  EXPECT_NE(pub.find("connect-src 'self' https:;"), std::string::npos) << pub;
  EXPECT_EQ(pub.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(local.find("http://127.0.0.1:*"), std::string::npos);
  auto page = VisitorResponse("GET", "/veltrane/s/zm893v2cpegs", false);
  bool found = false;
  for (const auto& [k, v] : page.Headers) {
    if (k == "Content-Security-Policy") found = v == pub;
  }
  EXPECT_TRUE(found);
}

TEST(MetricsTest, EachCountHasItsSampleAndEveryFamilyItsType) {
  Counters c;
  c.RelayIssued();
  c.RelayIssued();
  c.ReportTaken();
  c.Refused(Refusal::kRelayQuota);
  c.Refused(Refusal::kRoomsPerNetwork);
  c.Refused(Refusal::kRoomsPerNetwork);
  base::http::ServerStats server;
  server.Connections = 7;
  server.WsQueuedBytes = 1234;
  server.RefusedPerNetwork = 3;
  server.RefusedForwardedFor = 4;
  std::string text = MetricsText(c, RoomStats{2, 5, 11, 999}, server, 1 << 20);
  for (const char* line : {
           "veltrane_origin_rooms 2\n",
           "veltrane_origin_members 5\n",
           "veltrane_origin_connections 7\n",
           "veltrane_origin_signals_forwarded_total 11\n",
           "veltrane_origin_signal_bytes_forwarded_total 999\n",
           "veltrane_origin_relay_credentials_total 2\n",
           "veltrane_origin_reports_total 1\n",
           "veltrane_origin_queued_bytes 1234\n",
           "veltrane_origin_queued_bytes_limit 1048576\n",
           "veltrane_origin_refusals_total{reason=\"relay_quota\"} 1\n",
           "veltrane_origin_refusals_total{reason=\"rooms_per_network\"} 2\n",
           "veltrane_origin_refusals_total{reason=\"room_full\"} 0\n",
           "veltrane_origin_refusals_total{reason=\"connections_per_network\"} 3\n",
           "veltrane_origin_refusals_total{reason=\"bad_forwarded_for\"} 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // Every sample's family is declared before it, once.
  std::set<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(typed.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
    } else if (!line.starts_with("# HELP ")) {
      EXPECT_TRUE(typed.contains(line.substr(0, line.find_first_of("{ ")))) << line;
    }
  }
}

TEST(RelayTest, CredentialIsHmacSha1OfTheUsername) {
  // Expected value computed independently (Python's hmac module).
  TurnCredential c = MakeTurnCredential("s3cret", 1700000000, "abc");
  EXPECT_EQ(c.Username, "1700000000:abc");
  EXPECT_EQ(c.Credential, "7fjbb9kXxh7Rto8MZNnWJnSP8uE=");
}

TEST(QuotaTest, CountsPerNetworkAndUtcDay) {
  DailyQuota q(2);
  const int64_t day = 20000 * 86400;  // midnight UTC
  EXPECT_TRUE(q.Take("10.0.0.1", day + 10));
  EXPECT_TRUE(q.Take("10.0.0.1", day + 20));
  EXPECT_FALSE(q.Take("10.0.0.1", day + 86399));
  EXPECT_FALSE(q.Take("10.0.0.1", day + 86399));  // refusals do not use up the next day
  EXPECT_TRUE(q.Take("10.0.0.2", day + 30));
  EXPECT_TRUE(q.Take("10.0.0.1", day + 86400));
  EXPECT_TRUE(q.Take("10.0.0.1", day + 86401));
  EXPECT_FALSE(q.Take("10.0.0.1", day + 86402));
  DailyQuota none(0);
  EXPECT_FALSE(none.Take("10.0.0.1", day));
}

TEST(RelayTest, NetworkOfAnAddress) {
  EXPECT_EQ(NetworkOf("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(NetworkOf("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(NetworkOf("2001:db8:1:2:aaaa::1"), NetworkOf("2001:db8:1:2:bbbb::9"));
  EXPECT_NE(NetworkOf("2001:db8:1:2::1"), NetworkOf("2001:db8:1:3::1"));
}

TEST(RateTest, BurstThenSustainedRate) {
  TokenBucket b(10, 5);
  auto t = TokenBucket::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(b.Take(t)) << i;
  EXPECT_FALSE(b.Take(t));
  EXPECT_FALSE(b.Take(t + std::chrono::milliseconds(50)));
  EXPECT_TRUE(b.Take(t + std::chrono::milliseconds(110)));
  EXPECT_FALSE(b.Take(t + std::chrono::milliseconds(120)));
  // A long pause refills only up to the burst.
  t += std::chrono::hours(1);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(b.Take(t)) << i;
  EXPECT_FALSE(b.Take(t));
}

TEST(JoinTest, Checks) {
  struct Case {
    std::string Value;
    bool Code, Name, Key;
  };
  const std::vector<Case> cases = {
      {"abcd2345", true, true, true},
      {std::string(34, 'z'), true, false, true},
      {std::string(35, 'z'), false, false, true},
      {"abcd234", false, true, true},
      {"abcD2345", false, true, true},
      {"abcd-2345", false, true, true},
      {"", false, false, false},
      {"台北的電腦", false, true, false},
      {std::string(32, 'n'), true, true, true},
      {"a b", false, true, false},
      {"tab\there", false, false, false},
      {"\xff\xfe", false, false, false},      // not UTF-8
      {"\xc0\xaf", false, false, false},      // overlong "/"
      {"\xed\xa0\x80", false, false, false},  // surrogate
      {std::string(257, 'k'), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckRoomCode(c.Value).has_value(), c.Code) << c.Value;
    EXPECT_EQ(CheckName(c.Value).has_value(), c.Name) << c.Value;
    EXPECT_EQ(CheckKey(c.Value).has_value(), c.Key) << c.Value;
  }
  // 32 characters of three bytes each are still 32 characters.
  std::string wide;
  for (int i = 0; i < 32; i++) wide += "電";
  EXPECT_TRUE(CheckName(wide));
  EXPECT_FALSE(CheckName(wide + "a"));
}

TEST(UrlTest, QueryValues) {
  EXPECT_EQ(base::http::QueryValue("name=a%20b+c&key=k%2B", "name"), "a b c");
  EXPECT_EQ(base::http::QueryValue("name=a&key=k%2B", "key"), "k+");
  EXPECT_EQ(base::http::QueryValue("key", "key"), "");
  EXPECT_EQ(base::http::QueryValue("name=a", "key"), std::nullopt);
  EXPECT_EQ(base::http::QueryValue("key=%4", "key"), std::nullopt);
  EXPECT_EQ(base::http::PercentDecode("%41%zz"), std::nullopt);
  EXPECT_EQ(base::http::PercentDecode("a%2Fb"), "a/b");
}

TEST(ReportTest, ObjectsOfStringsOnly) {
  EXPECT_EQ(ReportLine("{ \"b\": \"2\",\n \"a\": \"\\u00e9\" }"), "{\"a\":\"é\",\"b\":\"2\"}");
  EXPECT_TRUE(ReportLine("{}"));
  for (std::string bad :
       {"", "[]", "null", "{\"a\":1}", "{\"a\":[\"b\"]}", "{\"a\":\"b\"} x", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(ReportLine(bad)) << bad;
  }
  EXPECT_FALSE(ReportLine("{\"a\":\"" + std::string(kMaxReport, 'x') + "\"}"));
}

TEST(RawMemberTest, FindsTheValueAsWritten) {
  struct Case {
    std::string Text;
    std::optional<std::string> Data;
  };
  const std::vector<Case> cases = {
      {R"({"type":"signal","data":{"b": 1, "a":[1.50, "x"]},"to":"p"})",
       R"({"b": 1, "a":[1.50, "x"]})"},
      {" {\n \"data\" :\t\"a\\\"}b\" , \"to\":\"p\"}\n", R"("a\"}b")"},
      {R"({"to":"p","data":-1.0e3})", "-1.0e3"},
      {R"({"to":"p","data":true})", "true"},
      {R"({"note":"\"data\":1","data":[]})", "[]"},
      {R"({"x":{"data":1},"data":2})", "2"},
      {R"({"d\u0061ta":"escaped key"})", R"("escaped key")"},
      {R"({"data":1,"data":[2]})", "[2]"},  // the last one, as the parser keeps it
      {R"({"data":["]}\\"],"to":"p"})", R"(["]}\\"])"},
      {R"({"to":"p"})", std::nullopt},
      {R"({"datum":1})", std::nullopt},
      {R"(["data",1])", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::ParseJson(c.Text)) << c.Text;
    auto got = RawMember(c.Text, "data");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.Data) << c.Text;
  }
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtoptXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Config(const std::string& text) {
    std::string path = dir_ + "/origin.json";
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    return path;
  }
  std::string dir_;
};

TEST_F(OptionsTest, FlagsOverrideTheFile) {
  auto path = Config(R"({"listen": "0.0.0.0:80", "ice": ["stun:a:3478", "stun:b:3478"],
                         "relay": ["turn:t:3478"], "relay-quota": 5, "room-limit": 4,
                         "downloads": "/srv/dl"})");
  auto o = ParseOptions(
      {"--config", path, "--listen", "[::1]:0", "--ice", "stun:c:3478", "--room-limit=9"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->ListenHost, "::1");
  EXPECT_EQ(o->ListenPort, 0);
  EXPECT_EQ(o->Ice, std::vector<std::string>{"stun:c:3478"});
  EXPECT_EQ(o->Relay, std::vector<std::string>{"turn:t:3478"});
  EXPECT_EQ(o->RelayQuota, 5);
  EXPECT_EQ(o->RoomLimit, 9);
  EXPECT_EQ(o->RelayTtl, 3600);
  EXPECT_EQ(o->Downloads, "/srv/dl");
}

TEST_F(OptionsTest, TheOriginBehindAProxy) {
  auto path = Config(R"({"listen": "127.0.0.1:8080", "trusted-proxy": ["10.0.0.0/8"],
                         "metrics-listen": "127.0.0.1:9100"})");
  auto o = ParseOptions({"--config", path, "--trusted-proxy", "127.0.0.1", "--trusted-proxy",
                         "::1/128", "--public-url", "https://Sync.example.org:8443/"});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1/128"}));
  EXPECT_EQ(o->PublicUrl, "https://Sync.example.org:8443");
  EXPECT_EQ(o->MetricsHost, "127.0.0.1");
  EXPECT_EQ(o->MetricsPort, 9100);
  auto plain = ParseOptions({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->TrustedProxies.empty());
  EXPECT_TRUE(plain->MetricsListen.empty());
}

TEST_F(OptionsTest, Refusals) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "nohostport"},
      {"--listen", "127.0.0.1:70000"},
      {"--listen", "127.0.0.1:0", "--relay-secret", "x"},
      {"--listen", "127.0.0.1:0", "--room-limit", "0"},
      {"--listen", "127.0.0.1:0", "--relay-ttl", "12x"},
      {"--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
      {"--listen", "127.0.0.1:0", "--ice"},
      {"--listen", "127.0.0.1:0", "stray"},
      {"--config", Config(R"({"listen": "127.0.0.1:0", "relay-secret": "x"})")},
      {"--config", Config(R"({"listen": "127.0.0.1:0", "ice": "stun:a"})")},
      {"--config", Config("[1]")},
      {"--config", dir_ + "/missing.json"},
      {"--listen", "127.0.0.1:0", "--trusted-proxy", "10.0.0.1/8"},
      {"--listen", "127.0.0.1:0", "--trusted-proxy", "proxy.example.org"},
      {"--listen", "127.0.0.1:0", "--public-url", "sync.example.org"},
      {"--listen", "127.0.0.1:0", "--public-url", "https://sync.example.org/veltrane"},
      {"--listen", "127.0.0.1:0", "--public-url", "ftp://sync.example.org"},
      {"--listen", "127.0.0.1:0", "--metrics-listen", "9100"},
  };
  for (const auto& args : bad) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(ParseOptions(args)) << joined;
  }
  auto help = ParseOptions({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->Help);
}

}  // namespace
}  // namespace veltrane::origin
