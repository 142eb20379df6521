// The origin behind Debian's real nginx and haproxy on 127.0.0.1, each started here
// with a configuration, pid file and logs of its own in a temporary directory:
// clients from different addresses of 127/8 keep limits of their own through every
// proxy (X-Forwarded-For from nginx and haproxy, PROXY v2 and v1 from haproxy), what
// a client claims straight to the origin changes nothing, and /metrics reads as
// Prometheus text (Python's prometheus_client parses it) and names no room, member,
// address or secret.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "origin/client.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using base::Json;
using bhttp::verb;
using testing::Child;
using testing::HttpDo;
using testing::OriginProcess;
using testing::WsClient;

constexpr const char* kSecret = "turn-secret-behind-proxies";
constexpr const char* kRoomPrefix = "/api/trelm/rooms/";
// Connections per network: above what the other cases hold at once, with the
// connections a proxy keeps open for a while after their client went.
constexpr int kConnections = 10;

// A program on the PATH or in the system directories; "" when there is none.
std::string Program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t at = 0;
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? colon : colon - at);
    std::string full = dir + "/" + name;
    if (!dir.empty() && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

uint16_t FreePort() {
  net::io_context ioc;
  Tcp::acceptor a(ioc, Tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs a program to its end; its exit status (-1 when it did not end in time).
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             const std::string& output) {
  Child c(program, args, {}, output);
  return c.Wait(std::chrono::seconds(30)).value_or(-1);
}

// Parses Prometheus text with the reference parser into "name{label=value,...}" ->
// value.
constexpr const char* kParse = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        out[s.name + ("{" + labels + "}" if labels else "")] = s.value
json.dump(out, open(sys.argv[2], "w"))
)";

std::string NginxConfig(const std::string& dir, uint16_t port, uint16_t origin) {
  // One process (no workers to outlive it), every path in dir, 127.0.0.1 only.
  return "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/nginx-error.log info;\nevents { worker_connections 128; }\nhttp {\n"
         "  access_log " +
         dir + "/nginx-access.log;\n  client_body_temp_path " + dir +
         "/nginx-body;\n  proxy_temp_path " + dir + "/nginx-proxy;\n  fastcgi_temp_path " + dir +
         "/nginx-fastcgi;\n  uwsgi_temp_path " + dir + "/nginx-uwsgi;\n  scgi_temp_path " + dir +
         "/nginx-scgi;\n"
         "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
         "  server {\n    listen 127.0.0.1:" +
         std::to_string(port) +
         ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(origin) +
         ";\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Host $host;\n"
         "      proxy_set_header Upgrade $http_upgrade;\n"
         "      proxy_set_header Connection $connection_upgrade;\n"
         "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_read_timeout 1h;\n    }\n  }\n}\n";
}

// Three ways in: X-Forwarded-For, PROXY v2 in HTTP mode, PROXY v1 in TCP mode.
std::string HaproxyConfig(uint16_t xff, uint16_t v2, uint16_t v1, uint16_t origin) {
  std::string to = "127.0.0.1:" + std::to_string(origin);
  auto bind = [](uint16_t p) { return "  bind 127.0.0.1:" + std::to_string(p) + "\n"; };
  return "global\n  maxconn 256\ndefaults\n  timeout connect 5s\n  timeout client 60s\n"
         "  timeout server 60s\n  timeout tunnel 1h\n"
         "frontend xff\n  mode http\n" +
         bind(xff) + "  option forwardfor\n  default_backend xff\n" +
         "backend xff\n  mode http\n  server origin " + to + "\n" + "frontend v2\n  mode http\n" +
         bind(v2) + "  default_backend v2\n" + "backend v2\n  mode http\n  server origin " + to +
         " send-proxy-v2\n" + "frontend v1\n  mode tcp\n" + bind(v1) + "  default_backend v1\n" +
         "backend v1\n  mode tcp\n  server origin " + to + " send-proxy\n";
}

// Bytes straight to the origin from source; the status of the answer (0: none).
unsigned Raw(uint16_t port, const std::string& source, const std::string& bytes) {
  return testing::RawStatus(port, bytes, source);
}

// The "type" of a room message ("" when none came).
std::string TypeOf(const Json& m) {
  return m.is_object() ? m.value("type", "") : "";
}

std::string RelayRequest(const std::string& extraHeaders = "") {
  return "POST /api/trelm/relay HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" +
         extraHeaders + "Connection: close\r\n\r\n";
}

std::string ProxyV2(const std::string& source) {
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  auto a = net::ip::make_address_v4(source).to_bytes();
  h.append(reinterpret_cast<const char*>(a.data()), 4);
  h.append("\x7f\x00\x00\x01\x04\x00\x01\xbb", 8);
  return h;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = Program("nginx");
    haproxy_ = Program("haproxy");
    if (nginx_.empty() || haproxy_.empty()) {
      GTEST_SKIP() << "nginx or haproxy is not installed (bash scripts/install-deps.sh)";
    }
    std::string tmpl = ::testing::TempDir() + "vtproxyXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    // Debian's package is in the system's Python, which another on the PATH may hide.
    for (const std::string& python : {std::string("/usr/bin/python3"), Program("python3")}) {
      if (python_.empty() && ::access(python.c_str(), X_OK) == 0 &&
          RunToEnd(python, {"-c", "import prometheus_client.parser"}, dir_ + "/python.out") == 0) {
        python_ = python;
      }
    }
    if (python_.empty()) {
      GTEST_SKIP() << "python3-prometheus-client is not installed (bash scripts/install-deps.sh)";
    }
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/secret", std::string(kSecret) + "\n"));
    origin_ = std::make_unique<OriginProcess>(
        dir_, std::vector<std::string>{"--trusted-proxy",
                                       "127.0.0.1",
                                       "--trusted-proxy",
                                       "::1/128",
                                       "--public-url",
                                       "https://sync.example.org",
                                       "--relay",
                                       "turn:127.0.0.1:3478",
                                       "--relay-secret-file",
                                       dir_ + "/secret",
                                       "--relay-quota",
                                       "2",
                                       "--max-rooms-per-network",
                                       "1",
                                       "--max-connections-per-network",
                                       std::to_string(kConnections),
                                       "--reports",
                                       dir_ + "/reports.jsonl",
                                       "--report-quota",
                                       "1",
                                       "--metrics-listen",
                                       "127.0.0.1:0",
                                       "--request-timeout",
                                       "5"});
    ASSERT_NE(origin_->Port(), 0) << origin_->Output();
    std::string out = origin_->Output();
    auto at = out.find("metrics on http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << out;
    metricsPort_ = static_cast<uint16_t>(std::stoi(out.substr(at + 28)));

    nginxPort_ = FreePort();
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/nginx.conf",
                                      NginxConfig(dir_, nginxPort_, origin_->Port())));
    nginxProc_ =
        std::make_unique<Child>(nginx_,
                                std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf",
                                                         "-e", dir_ + "/nginx-error.log"},
                                std::map<std::string, std::string>{}, dir_ + "/nginx.out");
    xffPort_ = FreePort();
    v2Port_ = FreePort();
    v1Port_ = FreePort();
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/haproxy.cfg",
                                      HaproxyConfig(xffPort_, v2Port_, v1Port_, origin_->Port())));
    haproxyProc_ = std::make_unique<Child>(
        haproxy_,
        std::vector<std::string>{"-db", "-f", dir_ + "/haproxy.cfg", "-p", dir_ + "/haproxy.pid"},
        std::map<std::string, std::string>{}, dir_ + "/haproxy.out");
    // Each proxy answers (what the origin makes of it is for the tests to say).
    for (uint16_t port : {nginxPort_, xffPort_, v2Port_, v1Port_}) {
      ASSERT_TRUE(
          testing::Eventually([&] { return HttpDo(port, verb::get, "/healthz").Status != 0; },
                              std::chrono::seconds(10)))
          << port << "\n"
          << base::ReadFile(dir_ + "/nginx-error.log").value_or("") << "\n"
          << base::ReadFile(dir_ + "/haproxy.out").value_or("");
    }
  }

  void TearDown() override {
    for (Child* c : {nginxProc_.get(), haproxyProc_.get()}) {
      if (c) {
        c->Signal(SIGTERM);
        c->Wait(std::chrono::seconds(10));
      }
    }
    if (origin_) {
      origin_->Process().Signal(SIGTERM);
      EXPECT_EQ(origin_->Process().Wait(std::chrono::seconds(20)), 0) << origin_->Output();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The metrics as prometheus_client reads them, and their text.
  std::map<std::string, double> Metrics(std::string* text = nullptr) {
    auto r = HttpDo(metricsPort_, verb::get, "/metrics");
    EXPECT_EQ(r.Status, 200u);
    EXPECT_TRUE(base::WriteFileAtomic(dir_ + "/metrics.txt", r.Body));
    EXPECT_EQ(RunToEnd(python_, {"-c", kParse, dir_ + "/metrics.txt", dir_ + "/metrics.json"},
                       dir_ + "/python.out"),
              0)
        << base::ReadFile(dir_ + "/python.out").value_or("");
    auto parsed = base::ParseJson(base::ReadFile(dir_ + "/metrics.json").value_or("{}"));
    std::map<std::string, double> out;
    if (parsed) {
      for (const auto& [k, v] : parsed->items()) out[k] = v.get<double>();
    }
    if (text) *text = r.Body;
    return out;
  }

  std::string nginx_, haproxy_, python_, dir_;
  std::unique_ptr<OriginProcess> origin_;
  std::unique_ptr<Child> nginxProc_, haproxyProc_;
  uint16_t metricsPort_ = 0, nginxPort_ = 0, xffPort_ = 0, v2Port_ = 0, v1Port_ = 0;
};

TEST_F(ProxyTest, ClientsBehindEachProxyKeepLimitsOfTheirOwn) {
  struct Way {
    const char* Name;
    uint16_t Port;
    std::string A, B;  // two clients
  };
  const Way ways[] = {
      {"nginx, X-Forwarded-For", nginxPort_, "127.0.0.2", "127.0.0.3"},
      {"haproxy, X-Forwarded-For", xffPort_, "127.0.0.4", "127.0.0.5"},
      {"haproxy, PROXY v2", v2Port_, "127.0.0.6", "127.0.0.7"},
      {"haproxy, PROXY v1 over TCP", v1Port_, "127.0.0.8", "127.0.0.9"},
  };
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"X-Forwarded-For", "203.0.113.50"}};
  int relayGiven = 0, relayRefused = 0, joinsRefused = 0;
  std::vector<std::unique_ptr<WsClient>> members;
  for (size_t i = 0; i < std::size(ways); i++) {
    const Way& w = ways[i];
    SCOPED_TRACE(w.Name);
    // The relay quota (2 a day): A uses its own up, claiming another address does not
    // help it, and B still has all of its own.
    auto relay = [&](const std::string& from, const auto& headers) {
      return HttpDo(w.Port, verb::post, "/api/trelm/relay", "", from, headers).Status;
    };
    EXPECT_EQ(relay(w.A, forged), 200u);
    EXPECT_EQ(relay(w.A, forged), 200u);
    EXPECT_EQ(relay(w.A, forged), 429u);
    EXPECT_EQ(relay(w.B, forged), 200u);
    relayGiven += 3;
    relayRefused += 1;
    // The report intake (one a day) alike.
    auto report = [&](const std::string& from) {
      Json r = {{"app", "veltrane"}, {"message", std::string("behind ") + w.Name}};
      return HttpDo(w.Port, verb::post, "/api/app-reports", r.dump(), from, forged).Status;
    };
    EXPECT_EQ(report(w.A), 204u);
    EXPECT_EQ(report(w.A), 429u);
    EXPECT_EQ(report(w.B), 204u);
    // One room per network: A holds one, a second is refused; B joins that one.
    std::string room1 = "proxyroom" + std::to_string(i) + "a", room2 = room1 + "b";
    auto join = [&](const std::string& from, const std::string& room, const std::string& key) {
      auto c = std::make_unique<WsClient>();
      EXPECT_TRUE(c->Connect(
          w.Port, kRoomPrefix + room + "/socket?name=device-" + key + "&key=" + key, "", from));
      return c;
    };
    auto a1 = join(w.A, room1, "ka" + std::to_string(i));
    EXPECT_EQ(TypeOf(a1->ReadJson()), "welcome");
    auto a2 = join(w.A, room2, "kb" + std::to_string(i));
    EXPECT_FALSE(a2->Read());
    EXPECT_EQ(a2->CloseCode(), 4003);
    joinsRefused++;
    auto b = join(w.B, room2, "kc" + std::to_string(i));
    EXPECT_EQ(TypeOf(b->ReadJson()), "welcome");
    members.push_back(std::move(a1));
    members.push_back(std::move(b));
  }
  std::string text;
  auto m = Metrics(&text);
  EXPECT_EQ(m["veltrane_origin_relay_credentials_total"], relayGiven);
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=relay_quota}"], relayRefused);
  EXPECT_EQ(m["veltrane_origin_reports_total"], 2 * std::size(ways));
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=report_quota}"], std::size(ways));
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=rooms_per_network}"], joinsRefused);
  EXPECT_EQ(m["veltrane_origin_members"], members.size());
  EXPECT_EQ(m["veltrane_origin_rooms"], members.size());
  EXPECT_TRUE(m.contains("veltrane_origin_queued_bytes_limit")) << text;
  // Nothing that admits to a room or tells who is where.
  for (const char* secret : {"proxyroom", "device-", "127.0.0.", "203.0.113", kSecret}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

TEST_F(ProxyTest, ConnectionsAreCountedPerClientBehindAProxy) {
  struct Way {
    const char* Name;
    uint16_t Port;
    std::string A, B;
  };
  const Way ways[] = {
      {"nginx, X-Forwarded-For", nginxPort_, "127.0.0.40", "127.0.0.41"},
      {"haproxy, PROXY v2", v2Port_, "127.0.0.42", "127.0.0.43"},
      {"haproxy, PROXY v1 over TCP", v1Port_, "127.0.0.44", "127.0.0.45"},
  };
  for (size_t i = 0; i < std::size(ways); i++) {
    const Way& w = ways[i];
    SCOPED_TRACE(w.Name);
    std::string room = kRoomPrefix + std::string("connroom") + std::to_string(i) + "/socket";
    auto target = [&](const std::string& key) { return room + "?name=n&key=" + key; };
    // A holds as many room sockets as one network may; one more is refused, B's is not.
    std::vector<std::unique_ptr<WsClient>> held;
    for (int k = 0; k < kConnections; k++) {
      held.push_back(std::make_unique<WsClient>());
      ASSERT_TRUE(held.back()->Connect(w.Port, target("a" + std::to_string(k)), "", w.A));
      EXPECT_EQ(TypeOf(held.back()->ReadJson()), "welcome");
    }
    WsClient extra;
    EXPECT_FALSE(extra.Connect(w.Port, target("extra"), "", w.A));
    WsClient b;
    ASSERT_TRUE(b.Connect(w.Port, target("b"), "", w.B));
    EXPECT_EQ(TypeOf(b.ReadJson()), "welcome");
  }
  EXPECT_EQ(Metrics()["veltrane_origin_refusals_total{reason=connections_per_network}"], 3);
}

TEST_F(ProxyTest, WhatAClientClaimsStraightToTheOriginChangesNothing) {
  const uint16_t origin = origin_->Port();
  const std::string client = "127.0.0.20";
  // Its quota used up under its own address, whatever it says it is.
  EXPECT_EQ(Raw(origin, client, RelayRequest("X-Forwarded-For: 203.0.113.1\r\n")), 200u);
  EXPECT_EQ(Raw(origin, client, RelayRequest("X-Forwarded-For: 203.0.113.2\r\n")), 200u);
  EXPECT_EQ(Raw(origin, client, RelayRequest("X-Forwarded-For: 203.0.113.3\r\n")), 429u);
  // A PROXY header from it is no header: the request is not understood.
  for (const std::string& header :
       {std::string("PROXY TCP4 203.0.113.4 127.0.0.1 5000 443\r\n"), ProxyV2("203.0.113.5")}) {
    unsigned status = Raw(origin, client, header + RelayRequest());
    EXPECT_TRUE(status == 0 || status == 400) << status;
  }
  auto m = Metrics();
  EXPECT_EQ(m["veltrane_origin_relay_credentials_total"], 2);
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=relay_quota}"], 1);
}

TEST_F(ProxyTest, AProxysMalformedHeadersAreRefusedAndTheOriginGoesOn) {
  // 127.0.0.1 is a trusted proxy: a test client from there speaks as one.
  const uint16_t origin = origin_->Port();
  const std::string proxy = "127.0.0.1";
  EXPECT_EQ(Raw(origin, proxy, RelayRequest("X-Forwarded-For: not-an-address\r\n")), 400u);
  EXPECT_EQ(Raw(origin, proxy, "PROXY TCP4 203.0.113.999 127.0.0.1 1 2\r\n" + RelayRequest()),
            400u);
  EXPECT_EQ(Raw(origin, proxy, "PROXY TCP4 " + std::string(200, '1') + "\r\n"), 400u);
  // Well-formed, they name the client.
  EXPECT_EQ(Raw(origin, proxy, ProxyV2("203.0.113.8") + RelayRequest()), 200u);
  EXPECT_EQ(Raw(origin, proxy, RelayRequest("X-Forwarded-For: 203.0.113.8\r\n")), 200u);
  EXPECT_EQ(Raw(origin, proxy, "PROXY TCP4 203.0.113.8 127.0.0.1 1 2\r\n" + RelayRequest()), 429u);
  EXPECT_EQ(HttpDo(origin, verb::get, "/healthz").Status, 200u);
  auto m = Metrics();
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=bad_forwarded_for}"], 1);
  EXPECT_EQ(m["veltrane_origin_refusals_total{reason=bad_proxy_header}"], 2);
  EXPECT_NE(origin_->Output().find("remote=203.0.113.8"), std::string::npos);
}

TEST_F(ProxyTest, ThePublicUrlIsTheOriginsOwnAndMetricsStayOffThePublicListener) {
  // The page through the proxy: its policy is that of a public origin.
  auto page = HttpDo(nginxPort_, verb::get, "/veltrane/s/zm893v2cpegs", "", "127.0.0.30");
  ASSERT_EQ(page.Status, 200u);
  std::string csp = page.Header("Content-Security-Policy");
  EXPECT_NE(csp.find("connect-src 'self' https:;"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("127.0.0.1"), std::string::npos) << csp;
  // Pages of the public URL are its own; others are not.
  EXPECT_EQ(HttpDo(nginxPort_, verb::post, "/api/trelm/relay", "", "127.0.0.30",
                   {{"Origin", "https://sync.example.org"}})
                .Status,
            200u);
  EXPECT_EQ(HttpDo(nginxPort_, verb::post, "/api/trelm/relay", "", "127.0.0.30",
                   {{"Origin", "https://elsewhere.example.org"}})
                .Status,
            403u);
  for (uint16_t port : {origin_->Port(), nginxPort_, v2Port_}) {
    EXPECT_EQ(HttpDo(port, verb::get, "/metrics").Status, 404u) << port;
    auto health = HttpDo(port, verb::get, "/healthz");
    EXPECT_EQ(health.Status, 200u);
    EXPECT_EQ(health.Body, "ok\n");
  }
  EXPECT_EQ(HttpDo(metricsPort_, verb::get, "/healthz").Status, 200u);
}

}  // namespace
}  // namespace veltrane
