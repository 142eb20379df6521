// rtcpeer: a command-line WebRTC data-channel peer for tests and benchmarks.
//
// Signalling travels as JSON lines: descriptions, candidates and the end of
// candidates are written to stdout and read from stdin; everything else goes to
// stderr. Modes: --echo (send every message back), --send-mib N (send N MiB on
// channel 1 and report the throughput and the CPU time both peers spent), --check-echo
// N (send N messages to an echoing peer and check them), and --sink (the default:
// receive a transfer from --send-mib, verify it and acknowledge it with its CPU time).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "base/log.h"
#include "rtc/peer_connection.h"

using namespace veltrane;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex out_mu;
void Emit(const Json& j) {
  std::lock_guard lock(out_mu);
  std::string line = j.dump() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void Log(const std::string& s) {
  std::lock_guard lock(out_mu);
  fprintf(stderr, "rtcpeer[%d]: %s\n", getpid(), s.c_str());
}

// CPU time this process has used so far (all threads), in milliseconds.
double CpuMillis() {
  struct rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: rtcpeer (--offer|--answer) [--no-trickle] [--ice-server URL[,USER,CRED]]...\n"
          "               [--relay-only] [--loopback-only] [--no-mdns] [--path-mtu] [--channel "
          "ID:LABEL]...\n"
          "               [--echo | --send-mib N | --check-echo N | --sink]\n"
          "               [--restart-after-mib M] [--timeout SECONDS]\n");
  exit(2);
}

// The bytes of transfer message i: a cheap pattern that a receiver can check.
void FillPattern(std::string& buf, uint64_t index) {
  uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(&buf[i], &x, 8);
  }
}

struct Options {
  bool offer = false, answer = false, trickle = true, relay_only = false, loopback_only = false;
  bool resolve_mdns = true;
  std::vector<rtc::IceServer> servers;
  std::vector<std::pair<uint16_t, std::string>> channels;
  std::string mode = "sink";
  long count = 0;
  long restart_after_mib = -1;
  // Probe for larger packets (the peer must do the same); a sender starts after
  // the search.
  bool path_mtu = false;
  int timeout_s = 300;
};

class Peer {
 public:
  explicit Peer(Options o) : opt_(std::move(o)) {}

  int Run() {
    rtc::Configuration cfg;
    cfg.ice_servers = opt_.servers;
    cfg.relay_only = opt_.relay_only;
    cfg.loopback_only = opt_.loopback_only;
    cfg.resolve_mdns = opt_.resolve_mdns;
    cfg.log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::kDebug));
    rtc::PeerConnection::Callbacks cb;
    cb.on_candidate = [this](const rtc::IceCandidate& c) {
      if (!opt_.trickle) return;
      EmitSignal({{"type", "candidate"},
                  {"candidate", c.candidate},
                  {"sdpMid", c.sdp_mid},
                  {"sdpMLineIndex", c.sdp_mline_index},
                  {"usernameFragment", c.username_fragment}});
    };
    cb.on_gathering_done = [this] {
      if (opt_.trickle) {
        EmitSignal({{"type", "end-of-candidates"}});
      } else if (auto d = pc_->LocalDescription(); d && !described_.exchange(true)) {
        Emit({{"type", d->type}, {"sdp", d->sdp}});
      }
    };
    cb.on_state = [this](rtc::PeerState s) {
      Log(std::string("state ") + std::string(rtc::StateName(s)));
      if (s == rtc::PeerState::kConnected) {
        if (auto p = pc_->GetSelectedPair()) {
          Log("selected-pair local=" + p->local_type + " remote=" + p->remote_type + " " +
              p->local_address + " -> " + p->remote_address);
        }
        Log("connected after " + std::to_string(Ms(start_)) + " ms");
      }
      // A peer that serves (echo, sink) ends normally when the other side closes.
      bool serving = opt_.mode == "echo" || opt_.mode == "sink";
      if (s == rtc::PeerState::kFailed || s == rtc::PeerState::kClosed) {
        Finish(s == rtc::PeerState::kClosed && serving ? 0 : 1,
               "connection " + std::string(rtc::StateName(s)));
      }
    };
    cb.on_data_channel = [this](std::shared_ptr<rtc::DataChannel> ch) {
      Log("in-band channel " + std::to_string(ch->id()) + " \"" + ch->label() + "\"");
      Attach(ch);
    };
    start_ = Clock::now();
    auto pc = rtc::PeerConnection::Create(cfg, cb);
    if (!pc) {
      Log(pc.error().text());
      return 1;
    }
    pc_ = *pc;
    for (auto& [id, label] : opt_.channels) {
      auto ch = pc_->CreateDataChannel(id, label);
      Attach(ch);
    }
    std::thread reader([this] { ReadStdin(); });
    reader.detach();
    if (opt_.offer) {
      auto d = pc_->CreateOffer();
      if (!d) return Fail(d.error().text());
      if (opt_.trickle) EmitDescription(*d);
    }
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, std::chrono::seconds(opt_.timeout_s), [this] { return done_; });
    int code = ended ? code_ : 1;
    if (!ended) Log("timed out");
    lock.unlock();
    pc_->Close();
    return code;
  }

 private:
  static long Ms(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }

  // Candidates wait until our description is out: the other side needs it first.
  void EmitSignal(const Json& j) {
    std::lock_guard lock(signal_mu_);
    if (!described_) {
      held_.push_back(j);
      return;
    }
    Emit(j);
  }
  void EmitDescription(const rtc::Description& d) {
    std::lock_guard lock(signal_mu_);
    described_ = true;
    Emit({{"type", d.type}, {"sdp", d.sdp}});
    for (const auto& j : held_) Emit(j);
    held_.clear();
  }

  int Fail(const std::string& why) {
    Log(why);
    return 1;
  }

  void Finish(int code, const std::string& why) {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (!why.empty()) Log(why);
    done_ = true;
    code_ = code;
    cv_.notify_all();
  }

  void ReadStdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("type") || !j["type"].is_string())
        continue;
      std::string type = j["type"];
      if (type == "offer" || type == "answer") {
        if (!j.contains("sdp") || !j["sdp"].is_string()) continue;
        auto st = pc_->SetRemoteDescription({type, j["sdp"]});
        if (!st) {
          Log("remote description refused: " + st.error().text());
          continue;
        }
        Log("remote " + type + " set");
        if (type == "offer") {
          auto d = pc_->CreateAnswer();
          if (!d) {
            Log(d.error().text());
            continue;
          }
          if (opt_.trickle || described_) {
            EmitDescription(*d);
          } else if (pc_->GatheringDone() && !described_.exchange(true)) {
            Emit({{"type", d->type}, {"sdp", pc_->LocalDescription()->sdp}});
          }
        }
      } else if (type == "candidate") {
        rtc::IceCandidate c;
        if (j.contains("candidate") && j["candidate"].is_string()) c.candidate = j["candidate"];
        if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdp_mid = j["sdpMid"];
        if (j.contains("usernameFragment") && j["usernameFragment"].is_string()) {
          c.username_fragment = j["usernameFragment"];
        }
        if (auto st = pc_->AddRemoteCandidate(c); !st)
          Log("candidate refused: " + st.error().text());
      } else if (type == "end-of-candidates") {
        (void)pc_->AddRemoteCandidate(rtc::IceCandidate{});
      }
    }
    // stdin closed: echo and sink peers end here.
    if (opt_.mode == "echo" || opt_.mode == "sink") Finish(0, "");
  }

  void Attach(const std::shared_ptr<rtc::DataChannel>& ch) {
    {
      std::lock_guard lock(mu_);
      channels_[ch->id()] = ch;
    }
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->OnOpen([this, weak] {
      auto c = weak.lock();
      if (!c) return;
      Log("channel " + std::to_string(c->id()) + " \"" + c->label() + "\" open after " +
          std::to_string(Ms(start_)) + " ms");
      if (c->id() == 1 || (opt_.channels.size() == 1 && c->id() == opt_.channels[0].first))
        OnFileOpen(c);
    });
    ch->OnClose([this, weak] {
      if (auto c = weak.lock()) Log("channel " + std::to_string(c->id()) + " closed");
    });
    ch->OnMessage([this, weak](std::string data, bool binary) {
      auto c = weak.lock();
      if (c) OnMessage(c, std::move(data), binary);
    });
    ch->OnBufferedAmountLow([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  void OnFileOpen(const std::shared_ptr<rtc::DataChannel>& ch) {
    if (opt_.path_mtu) pc_->SearchPathMtu();
    if (opt_.mode == "send") {
      std::thread([this, ch] {
        // The search takes a few round trips, or a second more per lost probe:
        // the transfer runs at the size it found.
        if (opt_.path_mtu) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        SendTransfer(ch);
      }).detach();
    } else if (opt_.mode == "check-echo") {
      std::thread([this, ch] { CheckEcho(ch); }).detach();
    }
  }

  void OnMessage(const std::shared_ptr<rtc::DataChannel>& ch, std::string data, bool binary) {
    if (opt_.mode == "echo") {
      auto st = binary ? ch->SendBinary(data) : ch->SendText(data);
      if (!st) Log("echo failed: " + st.error().text());
      return;
    }
    if (opt_.mode == "check-echo") {
      std::lock_guard lock(mu_);
      echoed_.push_back({std::move(data), binary});
      cv_.notify_all();
      return;
    }
    if (opt_.mode == "send") {
      if (!binary) {
        auto j = Json::parse(data, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == "received") {
          std::lock_guard lock(mu_);
          ack_ = j;
          cv_.notify_all();
        }
      }
      return;
    }
    // sink
    if (!binary) {
      auto j = Json::parse(data, nullptr, false);
      if (j.is_discarded()) return;
      std::string type = j.value("type", "");
      if (type == "begin") {
        sink_expected_ = j.value("bytes", 0ull);
        sink_bytes_ = 0;
        sink_index_ = 0;
        sink_ok_ = true;
        sink_start_ = Clock::now();
        sink_cpu_ = CpuMillis();
      } else if (type == "end") {
        bool ok = sink_ok_ && sink_bytes_ == sink_expected_;
        double s = std::chrono::duration<double>(Clock::now() - sink_start_).count();
        Log("received " + std::to_string(sink_bytes_) + " bytes in " + std::to_string(s) + " s" +
            (ok ? "" : " (CORRUPT)"));
        (void)ch->SendText(Json{{"type", "received"},
                                {"bytes", sink_bytes_},
                                {"ok", ok},
                                {"cpu_ms", CpuMillis() - sink_cpu_}}
                               .dump());
      }
      return;
    }
    std::string want(data.size(), '\0');
    FillPattern(want, sink_index_++);
    if (want != data) sink_ok_ = false;
    sink_bytes_ += data.size();
  }

  bool WaitBuffered(const std::shared_ptr<rtc::DataChannel>& ch, size_t limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return done_ || ch->BufferedAmount() <= limit;
    }) && !done_;
  }

  void SendTransfer(std::shared_ptr<rtc::DataChannel> ch) {
    const size_t kMsg = 64 * 1024;
    const uint64_t total = static_cast<uint64_t>(opt_.count) << 20;
    const size_t kHigh = 4 << 20, kLow = 1 << 20;
    ch->SetBufferedAmountLowThreshold(kLow);
    auto t0 = Clock::now();
    double cpu0 = CpuMillis();
    (void)ch->SendText(Json{{"type", "begin"}, {"bytes", total}}.dump());
    std::string buf(kMsg, '\0');
    uint64_t sent = 0, index = 0;
    bool restarted = false;
    while (sent < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kMsg, total - sent));
      buf.resize(n);
      FillPattern(buf, index++);
      if (auto st = ch->SendBinary(buf); !st) return Finish(1, "send failed: " + st.error().text());
      sent += n;
      if (ch->BufferedAmount() > kHigh && !WaitBuffered(ch, kLow)) return Finish(1, "send stalled");
      if (!restarted && opt_.restart_after_mib >= 0 &&
          sent >= (static_cast<uint64_t>(opt_.restart_after_mib) << 20)) {
        restarted = true;
        pc_->RestartIce();
        auto d = pc_->CreateOffer();
        if (!d) return Finish(1, "restart offer failed: " + d.error().text());
        Log("ICE restart offered");
        Emit({{"type", d->type}, {"sdp", d->sdp}});
      }
    }
    (void)ch->SendText(Json{{"type", "end"}}.dump());
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !ack_.is_null() || done_; }) ||
        done_) {
      lock.unlock();
      return Finish(1, "no acknowledgement");
    }
    Json ack = ack_;
    lock.unlock();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ack.value("ok", false) || ack.value("bytes", 0ull) != total) {
      return Finish(1, "the peer received a damaged transfer");
    }
    // CPU of both processes during the transfer, per MiB: a figure that depends
    // less on what else the machine runs than the time does.
    double cpu = CpuMillis() - cpu0 + ack.value("cpu_ms", 0.0);
    char line[200];
    snprintf(line, sizeof line,
             "sent %ld MiB in %.3f s: %.1f MB/s; CPU %.1f ms per MiB (both peers); path MTU %zu\n",
             opt_.count, s, total / s / 1e6, cpu / static_cast<double>(opt_.count), pc_->PathMtu());
    {
      std::lock_guard olock(out_mu);
      fputs(line, stderr);
    }
    Finish(0, "");
  }

  void CheckEcho(std::shared_ptr<rtc::DataChannel> ch) {
    std::mt19937_64 rng(std::random_device{}());
    std::deque<std::pair<std::string, bool>> expected;
    long sent = 0, checked = 0;
    const size_t kWindow = 32;
    while (checked < opt_.count) {
      while (sent < opt_.count && expected.size() < kWindow) {
        size_t len = rng() % 65537;
        bool binary = sent % 2 == 1;
        std::string msg(len, '\0');
        for (auto& c : msg)
          c = binary ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
        auto st = binary ? ch->SendBinary(msg) : ch->SendText(msg);
        if (!st) return Finish(1, "send failed: " + st.error().text());
        expected.push_back({std::move(msg), binary});
        sent++;
      }
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return !echoed_.empty() || done_; }) ||
          done_) {
        lock.unlock();
        return Finish(1, "echo timed out after " + std::to_string(checked) + " messages");
      }
      while (!echoed_.empty()) {
        auto got = std::move(echoed_.front());
        echoed_.pop_front();
        if (expected.empty() || got != expected.front()) {
          lock.unlock();
          return Finish(1, "echo mismatch at message " + std::to_string(checked));
        }
        expected.pop_front();
        checked++;
      }
    }
    {
      std::lock_guard olock(out_mu);
      fprintf(stderr, "echo ok %ld\n", checked);
    }
    Finish(0, "");
  }

  Options opt_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::atomic<bool> described_{false};
  std::mutex signal_mu_;
  std::vector<Json> held_;
  Clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = 0;
  std::map<uint16_t, std::shared_ptr<rtc::DataChannel>> channels_;
  std::deque<std::pair<std::string, bool>> echoed_;
  Json ack_;
  // sink state (event thread only)
  uint64_t sink_expected_ = 0, sink_bytes_ = 0, sink_index_ = 0;
  bool sink_ok_ = true;
  Clock::time_point sink_start_;
  double sink_cpu_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--offer")
      o.offer = true;
    else if (a == "--answer")
      o.answer = true;
    else if (a == "--no-trickle")
      o.trickle = false;
    else if (a == "--relay-only")
      o.relay_only = true;
    else if (a == "--loopback-only")
      o.loopback_only = true;
    else if (a == "--no-mdns")
      o.resolve_mdns = false;
    else if (a == "--ice-server") {
      std::string v = next();
      rtc::IceServer s;
      auto c1 = v.find(',');
      s.url = v.substr(0, c1);
      if (c1 != std::string::npos) {
        auto c2 = v.find(',', c1 + 1);
        s.username = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        if (c2 != std::string::npos) s.credential = v.substr(c2 + 1);
      }
      o.servers.push_back(s);
    } else if (a == "--channel") {
      std::string v = next();
      auto c = v.find(':');
      if (c == std::string::npos) Usage();
      o.channels.push_back({static_cast<uint16_t>(std::stoi(v.substr(0, c))), v.substr(c + 1)});
    } else if (a == "--echo")
      o.mode = "echo";
    else if (a == "--sink")
      o.mode = "sink";
    else if (a == "--path-mtu")
      o.path_mtu = true;
    else if (a == "--send-mib") {
      o.mode = "send";
      o.count = std::stol(next());
    } else if (a == "--check-echo") {
      o.mode = "check-echo";
      o.count = std::stol(next());
    } else if (a == "--restart-after-mib")
      o.restart_after_mib = std::stol(next());
    else if (a == "--timeout")
      o.timeout_s = std::stoi(next());
    else
      Usage();
  }
  if (o.offer == o.answer) Usage();
  if (o.channels.empty()) o.channels = {{0, "chat"}, {1, "file"}};
  Peer peer(std::move(o));
  int code = peer.Run();
  fflush(stderr);
  _exit(code);
}
