// Hostile signalling through the origin: raw room sockets of their own (the room
// library would never send these), so the victims' rooms see members that flood
// them with candidates, descriptions and relay requests, and members that join and
// leave without end. Every address in what is sent is a loopback one, so the
// victims' connectivity checks stay on this computer.
#include <thread>

#include "base/http/ws_client.h"
#include "base/json.h"
#include "base/percent.h"
#include "hostile_member.h"

namespace veltrane::hostile {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteLimit = 5s;

// A plausible offer: the victim takes it, answers, and checks its candidates.
std::string Offer(uint64_t n) {
  std::string fp;
  for (int i = 0; i < 32; i++) fp += (i ? ":" : "") + std::string(i % 2 ? "A5" : "5A");
  return "v=0\r\no=- " + std::to_string(n) +
         " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
         "a=ice-ufrag:hs" +
         std::to_string(n % 1000) +
         "\r\na=ice-pwd:hostilehostilehostilehostile\r\na=fingerprint:sha-256 " + fp +
         "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
         "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host\r\n";
}

std::string Candidate(uint64_t n) {
  // Loopback ports that nothing of the test listens on (the discard range).
  return "candidate:" + std::to_string(n) + " 1 udp " + std::to_string(2122260223 - n % 100) +
         " 127.0.0.1 " + std::to_string(9 + n % 50) + " typ host";
}

// The signalling socket URL of the room, for a member of this name and key.
std::string SocketURL(const Hostile& h, const std::string& name, const std::string& key) {
  const auto& o = h.Opts();
  std::string base = o.Origin;
  while (base.ends_with('/')) base.pop_back();
  return "ws" + base.substr(4) + "/api/trelm/rooms/" + base::PercentEncode(o.Room) +
         "/socket?name=" + base::PercentEncode(name) + "&key=" + base::PercentEncode(key);
}

std::unique_ptr<base::http::WsClient> Join(const Hostile& h, const base::Ctx& ctx,
                                           const std::string& name, const std::string& key) {
  base::http::WsOptions opt;
  opt.Url = SocketURL(h, name, key);
  opt.Origin = h.Opts().Origin;
  opt.ConnectTimeout = 5s;
  auto ws = base::http::WsClient::Dial(ctx, opt);
  if (!ws) return nullptr;
  // The welcome; what else the origin sends is read by nobody.
  if (!(*ws)->Read(base::Context::WithTimeout(ctx, 5s))) return nullptr;
  return std::move(*ws);
}

// The kinds of signal data, in turn.
base::Json SignalData(uint64_t i) {
  const std::string client = "trelm-sync";
  switch (i % 10) {
    case 0:
      return {{"kind", "description"},
              {"description", {{"type", "offer"}, {"sdp", Offer(i)}}},
              {"client", client}};
    case 1:
      return {{"kind", "description"},
              {"description", {{"type", "answer"}, {"sdp", Offer(i)}}},
              {"client", client}};
    case 2:
      return {{"kind", "description"},
              {"description", {{"type", "offer"}, {"sdp", "v=0 garbage"}}},
              {"client", client}};
    case 3:
      return {{"kind", "relay"}, {"client", client}, {"fresh", true}};
    case 4:
      return {{"kind", "candidate"},
              {"candidate",
               {{"candidate", std::string(600000, 'c')}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}},
              {"client", client}};
    default:
      return {{"kind", "candidate"},
              {"candidate",
               {{"candidate", Candidate(i)},
                {"sdpMid", "0"},
                {"sdpMLineIndex", 0},
                {"usernameFragment", "hs" + std::to_string(i % 1000)}}},
              {"client", client}};
  }
}

}  // namespace

void SignalFlood(Hostile& h, const base::Ctx& ctx, Tally& t) {
  // Several sockets: the origin limits each one's message rate, not their number.
  constexpr int kSockets = 4;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> sent{0};
  for (int s = 0; s < kSockets; s++) {
    threads.emplace_back([&, s] {
      const std::string key = h.Opts().Key + "-signals-" + std::to_string(s);
      auto ws = Join(h, ctx, "hostile-signals", key);
      if (!ws) return;
      // Read and drop what the origin sends (errors such as rate_limited).
      std::thread reader([&] {
        while ((*ws).Read(ctx)) {
        }
      });
      uint64_t i = static_cast<uint64_t>(s) * 1000003;
      const auto start = base::Clock::now();
      while (!ctx->Done()) {
        auto ids = h.VictimIDs();
        if (ids.empty()) break;
        base::Json msg = {{"type", "signal"}, {"to", ids[i % ids.size()]}, {"data", SignalData(i)}};
        if (!ws->Write(ctx, msg.dump(), kWriteLimit)) break;
        sent++;
        i++;
        // Well past the origin's own rate, so that its limit is what holds.
        const auto due = start + std::chrono::microseconds(1000000 / 200) * (i - s * 1000003);
        std::this_thread::sleep_until(due);
      }
      ws->Close();
      reader.join();
    });
  }
  for (auto& th : threads) th.join();
  t.Signals += sent.load();
}

void JoinChurn(Hostile& h, const base::Ctx& ctx, Tally& t) {
  uint64_t i = 0;
  while (!ctx->Done()) {
    const auto next = base::Clock::now() + 20ms;
    auto ws = Join(h, ctx, "churn", h.Opts().Key + "-churn-" + std::to_string(i++));
    if (ws) {
      t.Signals++;
      // Every other newcomer asks for a connection before it goes.
      if (i % 2 == 0) {
        for (const auto& id : h.VictimIDs()) {
          base::Json msg = {{"type", "signal"}, {"to", id}, {"data", SignalData(10 * i)}};
          if (ws->Write(ctx, msg.dump(), kWriteLimit)) t.Signals++;
        }
      }
      ws->Close();
    }
    std::this_thread::sleep_until(next);
  }
}

}  // namespace veltrane::hostile
