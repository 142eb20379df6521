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

std::mutex outMu;
void Emit(const Json& j) {
  std::lock_guard lock(outMu);
  std::string line = j.dump() + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

void Log(const std::string& s) {
  std::lock_guard lock(outMu);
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
  bool Offer = false, Answer = false, Trickle = true, RelayOnly = false, LoopbackOnly = false;
  bool ResolveMdns = true;
  std::vector<rtc::IceServer> Servers;
  std::vector<std::pair<uint16_t, std::string>> Channels;
  std::string Mode = "sink";
  long Count = 0;
  long RestartAfterMib = -1;
  // Probe for larger packets (the peer must do the same); a sender starts after
  // the search.
  bool PathMtu = false;
  int TimeoutS = 300;
};

class Peer {
 public:
  explicit Peer(Options o) : opt_(std::move(o)) {}

  int Run() {
    rtc::Configuration cfg;
    cfg.IceServers = opt_.Servers;
    cfg.RelayOnly = opt_.RelayOnly;
    cfg.LoopbackOnly = opt_.LoopbackOnly;
    cfg.ResolveMdns = opt_.ResolveMdns;
    cfg.Log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::kDebug));
    rtc::PeerConnection::Callbacks cb;
    cb.OnCandidate = [this](const rtc::IceCandidate& c) {
      if (!opt_.Trickle) return;
      emitSignal({{"type", "candidate"},
                  {"candidate", c.Candidate},
                  {"sdpMid", c.SdpMid},
                  {"sdpMLineIndex", c.SdpMlineIndex},
                  {"usernameFragment", c.UsernameFragment}});
    };
    cb.OnGatheringDone = [this] {
      if (opt_.Trickle) {
        emitSignal({{"type", "end-of-candidates"}});
      } else if (auto d = pc_->LocalDescription(); d && !described_.exchange(true)) {
        Emit({{"type", d->Type}, {"sdp", d->Sdp}});
      }
    };
    cb.OnState = [this](rtc::ConnectionState s) {
      Log(std::string("state ") + std::string(rtc::StateName(s)));
      if (s == rtc::ConnectionState::kConnected) {
        if (auto p = pc_->GetSelectedPair()) {
          Log("selected-pair local=" + p->LocalType + " remote=" + p->RemoteType + " " +
              p->LocalAddress + " -> " + p->RemoteAddress);
        }
        Log("connected after " + std::to_string(ms(start_)) + " ms");
      }
      // A peer that serves (echo, sink) ends normally when the other side closes.
      bool serving = opt_.Mode == "echo" || opt_.Mode == "sink";
      if (s == rtc::ConnectionState::kFailed || s == rtc::ConnectionState::kClosed) {
        finish(s == rtc::ConnectionState::kClosed && serving ? 0 : 1,
               "connection " + std::string(rtc::StateName(s)));
      }
    };
    cb.OnDataChannel = [this](std::shared_ptr<rtc::DataChannel> ch) {
      Log("in-band channel " + std::to_string(ch->ID()) + " \"" + ch->Label() + "\"");
      attach(ch);
    };
    start_ = Clock::now();
    auto pc = rtc::PeerConnection::Create(cfg, cb);
    if (!pc) {
      Log(pc.error().Text());
      return 1;
    }
    pc_ = *pc;
    for (auto& [id, label] : opt_.Channels) {
      auto ch = pc_->CreateDataChannel(id, label);
      attach(ch);
    }
    std::thread reader([this] { readStdin(); });
    reader.detach();
    if (opt_.Offer) {
      auto d = pc_->CreateOffer();
      if (!d) return fail(d.error().Text());
      if (opt_.Trickle) emitDescription(*d);
    }
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, std::chrono::seconds(opt_.TimeoutS), [this] { return done_; });
    int code = ended ? code_ : 1;
    if (!ended) Log("timed out");
    lock.unlock();
    pc_->Close();
    return code;
  }

 private:
  static long ms(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }

  // Candidates wait until our description is out: the other side needs it first.
  void emitSignal(const Json& j) {
    std::lock_guard lock(signalMu_);
    if (!described_) {
      held_.push_back(j);
      return;
    }
    Emit(j);
  }
  void emitDescription(const rtc::Description& d) {
    std::lock_guard lock(signalMu_);
    described_ = true;
    Emit({{"type", d.Type}, {"sdp", d.Sdp}});
    for (const auto& j : held_) Emit(j);
    held_.clear();
  }

  int fail(const std::string& why) {
    Log(why);
    return 1;
  }

  void finish(int code, const std::string& why) {
    std::lock_guard lock(mu_);
    if (done_) return;
    if (!why.empty()) Log(why);
    done_ = true;
    code_ = code;
    cv_.notify_all();
  }

  void readStdin() {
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
          Log("remote description refused: " + st.error().Text());
          continue;
        }
        Log("remote " + type + " set");
        if (type == "offer") {
          auto d = pc_->CreateAnswer();
          if (!d) {
            Log(d.error().Text());
            continue;
          }
          if (opt_.Trickle || described_) {
            emitDescription(*d);
          } else if (pc_->GatheringDone() && !described_.exchange(true)) {
            Emit({{"type", d->Type}, {"sdp", pc_->LocalDescription()->Sdp}});
          }
        }
      } else if (type == "candidate") {
        rtc::IceCandidate c;
        if (j.contains("candidate") && j["candidate"].is_string()) c.Candidate = j["candidate"];
        if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.SdpMid = j["sdpMid"];
        if (j.contains("usernameFragment") && j["usernameFragment"].is_string()) {
          c.UsernameFragment = j["usernameFragment"];
        }
        if (auto st = pc_->AddRemoteCandidate(c); !st)
          Log("candidate refused: " + st.error().Text());
      } else if (type == "end-of-candidates") {
        (void)pc_->AddRemoteCandidate(rtc::IceCandidate{});
      }
    }
    // stdin closed: echo and sink peers end here.
    if (opt_.Mode == "echo" || opt_.Mode == "sink") finish(0, "");
  }

  void attach(const std::shared_ptr<rtc::DataChannel>& ch) {
    {
      std::lock_guard lock(mu_);
      channels_[ch->ID()] = ch;
    }
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->OnOpen([this, weak] {
      auto c = weak.lock();
      if (!c) return;
      Log("channel " + std::to_string(c->ID()) + " \"" + c->Label() + "\" open after " +
          std::to_string(ms(start_)) + " ms");
      if (c->ID() == 1 || (opt_.Channels.size() == 1 && c->ID() == opt_.Channels[0].first))
        onFileOpen(c);
    });
    ch->OnClose([this, weak] {
      if (auto c = weak.lock()) Log("channel " + std::to_string(c->ID()) + " closed");
    });
    ch->OnMessage([this, weak](std::string data, bool binary) {
      auto c = weak.lock();
      if (c) onMessage(c, std::move(data), binary);
    });
    ch->OnBufferedAmountLow([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  void onFileOpen(const std::shared_ptr<rtc::DataChannel>& ch) {
    if (opt_.PathMtu) pc_->SearchPathMtu();
    if (opt_.Mode == "send") {
      std::thread([this, ch] {
        // The search takes a few round trips, or a second more per lost probe:
        // the transfer runs at the size it found.
        if (opt_.PathMtu) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        sendTransfer(ch);
      }).detach();
    } else if (opt_.Mode == "check-echo") {
      std::thread([this, ch] { checkEcho(ch); }).detach();
    }
  }

  void onMessage(const std::shared_ptr<rtc::DataChannel>& ch, std::string data, bool binary) {
    if (opt_.Mode == "echo") {
      auto st = binary ? ch->SendBinary(data) : ch->SendText(data);
      if (!st) Log("echo failed: " + st.error().Text());
      return;
    }
    if (opt_.Mode == "check-echo") {
      std::lock_guard lock(mu_);
      echoed_.push_back({std::move(data), binary});
      cv_.notify_all();
      return;
    }
    if (opt_.Mode == "send") {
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
        sinkExpected_ = j.value("bytes", 0ull);
        sinkBytes_ = 0;
        sinkIndex_ = 0;
        sinkOk_ = true;
        sinkStart_ = Clock::now();
        sinkCpu_ = CpuMillis();
      } else if (type == "end") {
        bool ok = sinkOk_ && sinkBytes_ == sinkExpected_;
        double s = std::chrono::duration<double>(Clock::now() - sinkStart_).count();
        Log("received " + std::to_string(sinkBytes_) + " bytes in " + std::to_string(s) + " s" +
            (ok ? "" : " (CORRUPT)"));
        (void)ch->SendText(Json{{"type", "received"},
                                {"bytes", sinkBytes_},
                                {"ok", ok},
                                {"cpu_ms", CpuMillis() - sinkCpu_}}
                               .dump());
      }
      return;
    }
    std::string want(data.size(), '\0');
    FillPattern(want, sinkIndex_++);
    if (want != data) sinkOk_ = false;
    sinkBytes_ += data.size();
  }

  bool waitBuffered(const std::shared_ptr<rtc::DataChannel>& ch, size_t limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return done_ || ch->BufferedAmount() <= limit;
    }) && !done_;
  }

  void sendTransfer(std::shared_ptr<rtc::DataChannel> ch) {
    const size_t kMsg = 64 * 1024;
    const uint64_t total = static_cast<uint64_t>(opt_.Count) << 20;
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
      if (auto st = ch->SendBinary(buf); !st) return finish(1, "send failed: " + st.error().Text());
      sent += n;
      if (ch->BufferedAmount() > kHigh && !waitBuffered(ch, kLow)) return finish(1, "send stalled");
      if (!restarted && opt_.RestartAfterMib >= 0 &&
          sent >= (static_cast<uint64_t>(opt_.RestartAfterMib) << 20)) {
        restarted = true;
        pc_->RestartIce();
        auto d = pc_->CreateOffer();
        if (!d) return finish(1, "restart offer failed: " + d.error().Text());
        Log("ICE restart offered");
        Emit({{"type", d->Type}, {"sdp", d->Sdp}});
      }
    }
    (void)ch->SendText(Json{{"type", "end"}}.dump());
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !ack_.is_null() || done_; }) ||
        done_) {
      lock.unlock();
      return finish(1, "no acknowledgement");
    }
    Json ack = ack_;
    lock.unlock();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ack.value("ok", false) || ack.value("bytes", 0ull) != total) {
      return finish(1, "the peer received a damaged transfer");
    }
    // CPU of both processes during the transfer, per MiB: a figure that depends
    // less on what else the machine runs than the time does.
    double cpu = CpuMillis() - cpu0 + ack.value("cpu_ms", 0.0);
    char line[200];
    snprintf(line, sizeof line,
             "sent %ld MiB in %.3f s: %.1f MB/s; CPU %.1f ms per MiB (both peers); path MTU %zu\n",
             opt_.Count, s, total / s / 1e6, cpu / static_cast<double>(opt_.Count), pc_->PathMtu());
    {
      std::lock_guard olock(outMu);
      fputs(line, stderr);
    }
    finish(0, "");
  }

  void checkEcho(std::shared_ptr<rtc::DataChannel> ch) {
    std::mt19937_64 rng(std::random_device{}());
    std::deque<std::pair<std::string, bool>> expected;
    long sent = 0, checked = 0;
    const size_t kWindow = 32;
    while (checked < opt_.Count) {
      while (sent < opt_.Count && expected.size() < kWindow) {
        size_t len = rng() % 65537;
        bool binary = sent % 2 == 1;
        std::string msg(len, '\0');
        for (auto& c : msg)
          c = binary ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
        auto st = binary ? ch->SendBinary(msg) : ch->SendText(msg);
        if (!st) return finish(1, "send failed: " + st.error().Text());
        expected.push_back({std::move(msg), binary});
        sent++;
      }
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return !echoed_.empty() || done_; }) ||
          done_) {
        lock.unlock();
        return finish(1, "echo timed out after " + std::to_string(checked) + " messages");
      }
      while (!echoed_.empty()) {
        auto got = std::move(echoed_.front());
        echoed_.pop_front();
        if (expected.empty() || got != expected.front()) {
          lock.unlock();
          return finish(1, "echo mismatch at message " + std::to_string(checked));
        }
        expected.pop_front();
        checked++;
      }
    }
    {
      std::lock_guard olock(outMu);
      fprintf(stderr, "echo ok %ld\n", checked);
    }
    finish(0, "");
  }

  Options opt_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::atomic<bool> described_{false};
  std::mutex signalMu_;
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
  uint64_t sinkExpected_ = 0, sinkBytes_ = 0, sinkIndex_ = 0;
  bool sinkOk_ = true;
  Clock::time_point sinkStart_;
  double sinkCpu_ = 0;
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
      o.Offer = true;
    else if (a == "--answer")
      o.Answer = true;
    else if (a == "--no-trickle")
      o.Trickle = false;
    else if (a == "--relay-only")
      o.RelayOnly = true;
    else if (a == "--loopback-only")
      o.LoopbackOnly = true;
    else if (a == "--no-mdns")
      o.ResolveMdns = false;
    else if (a == "--ice-server") {
      std::string v = next();
      rtc::IceServer s;
      auto c1 = v.find(',');
      s.Url = v.substr(0, c1);
      if (c1 != std::string::npos) {
        auto c2 = v.find(',', c1 + 1);
        s.Username = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
        if (c2 != std::string::npos) s.Credential = v.substr(c2 + 1);
      }
      o.Servers.push_back(s);
    } else if (a == "--channel") {
      std::string v = next();
      auto c = v.find(':');
      if (c == std::string::npos) Usage();
      o.Channels.push_back({static_cast<uint16_t>(std::stoi(v.substr(0, c))), v.substr(c + 1)});
    } else if (a == "--echo")
      o.Mode = "echo";
    else if (a == "--sink")
      o.Mode = "sink";
    else if (a == "--path-mtu")
      o.PathMtu = true;
    else if (a == "--send-mib") {
      o.Mode = "send";
      o.Count = std::stol(next());
    } else if (a == "--check-echo") {
      o.Mode = "check-echo";
      o.Count = std::stol(next());
    } else if (a == "--restart-after-mib")
      o.RestartAfterMib = std::stol(next());
    else if (a == "--timeout")
      o.TimeoutS = std::stoi(next());
    else
      Usage();
  }
  if (o.Offer == o.Answer) Usage();
  if (o.Channels.empty()) o.Channels = {{0, "chat"}, {1, "file"}};
  Peer peer(std::move(o));
  int code = peer.Run();
  fflush(stderr);
  _exit(code);
}
