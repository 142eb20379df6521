// hostile_member: a test tool that joins a room of the test's own origin as a
// member and attacks the other members, mode by mode (hostile_member.h).
//
//   hostile_member --origin http://127.0.0.1:PORT --room CODE [--name NAME] [--key KEY]
//                  [--mode NAME[,NAME...]|all] [--seconds-per-mode S] [--victims N]
//                  [--rate N] [--seed N] [--list]
//
// The origin must be plain http on a literal loopback address: the member refuses
// to start otherwise, gathers loopback candidates only, takes no candidate of any
// other address and never asks for a relay. One line per mode goes to stdout:
//   hostile: mode=NAME seconds=S control=N bulk=N refused=N signals=N answers=N
// and "hostile: done" at the end. Exit status: 0 when every mode ran, 2 for bad
// flags or a refused origin, 3 when no victim appeared within 60 s.
#include "hostile_member.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "room/room.h"

using namespace veltrane;
using namespace std::chrono_literals;

namespace veltrane::hostile {

bool LoopbackOrigin(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::string host;
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return false;
  } else {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127) return false;
  }
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace veltrane::hostile

namespace {

// A candidate line's address (its fifth word) is a loopback one.
bool LoopbackCandidate(std::string_view cand) {
  std::istringstream in{std::string(cand)};
  std::string word;
  for (int i = 0; i < 5 && in >> word; i++) {
  }
  return word.starts_with("127.") || word == "::1";
}

int Usage(const char* why) {
  std::fprintf(stderr, "hostile_member: %s\n", why);
  return 2;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  hostile::Options opt;
  opt.Name = "hostile";
  std::vector<std::string> modes;
  int seconds = 8;
  size_t victims = 1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--origin") {
      opt.Origin = value();
    } else if (a == "--room") {
      opt.Room = value();
    } else if (a == "--name") {
      opt.Name = value();
    } else if (a == "--key") {
      opt.Key = value();
    } else if (a == "--mode") {
      for (auto& m : Split(value())) modes.push_back(m);
    } else if (a == "--seconds-per-mode") {
      seconds = std::atoi(value().c_str());
    } else if (a == "--victims") {
      victims = static_cast<size_t>(std::atoi(value().c_str()));
    } else if (a == "--rate") {
      opt.Rate = std::atoi(value().c_str());
    } else if (a == "--seed") {
      opt.Seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--list") {
      for (const auto& [name, what] : hostile::Hostile::Modes()) {
        std::printf("%-20s %s\n", name.c_str(), what.c_str());
      }
      return 0;
    } else {
      return Usage(("unknown flag " + a).c_str());
    }
  }
  if (!hostile::LoopbackOrigin(opt.Origin)) {
    return Usage("--origin must be http://127.x.x.x:PORT or http://[::1]:PORT");
  }
  if (opt.Room.empty() || seconds <= 0 || opt.Rate <= 0 || victims == 0) {
    return Usage("--room is required; seconds, rate and victims must be positive");
  }
  if (opt.Key.empty()) opt.Key = "hostile-key-" + std::to_string(opt.Seed);
  opt.Device = "hostile-" + std::to_string(opt.Seed);
  if (modes.empty() || (modes.size() == 1 && modes[0] == "all")) {
    modes.clear();
    for (const auto& [name, what] : hostile::Hostile::Modes()) modes.push_back(name);
  }
  for (const auto& m : modes) {
    bool known = false;
    for (const auto& [name, what] : hostile::Hostile::Modes()) known = known || name == m;
    if (!known) return Usage(("unknown mode " + m).c_str());
  }

  room::Config rc;
  rc.Origin = opt.Origin;
  rc.Room = opt.Room;
  rc.Name = opt.Name;
  rc.Key = opt.Key;
  rc.Caps = {"files", "sync/1"};
  rc.LoopbackOnly = true;
  rc.NoRelay = true;
  // Never the origin's list: it could name servers elsewhere. Port 9 is the
  // discard port on this computer.
  rc.ICEServers = {room::IceServer{{"stun:127.0.0.1:9"}, "", "", ""}};
  rc.CandidateFilter = LoopbackCandidate;
  rc.WaitUnit = 100ms;

  auto h = std::make_shared<hostile::Hostile>(opt);
  auto log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::kWarn));
  auto room = room::Room::New(h, log, rc);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&] { (void)room->Run(ctx); });

  int status = 0;
  if (!h->WaitForVictims(base::Context::WithTimeout(ctx, 60s), victims)) {
    std::fprintf(stderr, "hostile_member: no victim within 60 s\n");
    status = 3;
  }
  for (size_t i = 0; status == 0 && i < modes.size(); i++) {
    hostile::Tally t;
    const auto start = base::Clock::now();
    h->RunMode(base::Context::WithTimeout(ctx, std::chrono::seconds(seconds)), modes[i], t);
    const double took = std::chrono::duration<double>(base::Clock::now() - start).count();
    std::printf(
        "hostile: mode=%s seconds=%.1f control=%llu bulk=%llu refused=%llu signals=%llu "
        "answers=%llu\n",
        modes[i].c_str(), took, static_cast<unsigned long long>(t.Control),
        static_cast<unsigned long long>(t.Bulk), static_cast<unsigned long long>(t.Refused),
        static_cast<unsigned long long>(t.Signals), static_cast<unsigned long long>(t.Answers));
    std::fflush(stdout);
  }
  if (status == 0) std::printf("hostile: done\n");
  std::fflush(stdout);
  ctx->Cancel();
  runner.join();
  return status;
}
