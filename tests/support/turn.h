// Test support: a coturn process on 127.0.0.1 with shared-secret credentials.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace veltrane::testing {

// True when a TCP connection to 127.0.0.1:port succeeds.
inline bool TcpListening(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A port free for both UDP and TCP on 127.0.0.1.
inline uint16_t FreePort() {
  for (int i = 0; i < 50; i++) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    uint16_t port = ntohs(a.sin_port);
    ::close(u);
    ::close(t);
    if (ok) return port;
  }
  return 0;
}

class TurnProcess {
 public:
  // coturn on port (0: a free one) plus the extra listeners, UDP and TCP.
  TurnProcess(const std::string& dir, const std::string& secret, uint16_t port = 0,
              std::vector<uint16_t> extra = {})
      : port_(port ? port : FreePort()) {
    uint16_t relayBase = static_cast<uint16_t>(20000 + (::getpid() * 7) % 20000);
    std::vector<std::string> args = {"-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(relayBase),
                                     "--max-port=" + std::to_string(relayBase + 300),
                                     "--use-auth-secret",
                                     "--static-auth-secret=" + secret,
                                     "--realm=veltrane",
                                     "--fingerprint",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--allow-loopback-peers",
                                     "--db=" + dir + "/turndb",
                                     "--pidfile=" + dir + "/turn.pid",
                                     "--log-file=stdout",
                                     "--simple-log"};
    for (uint16_t p : extra) args.push_back("--aux-server=127.0.0.1:" + std::to_string(p));
    std::string program = "/usr/bin/turnserver";
    child_ = std::make_unique<Child>(program, args, std::map<std::string, std::string>{},
                                     dir + "/turn.log");
    ready_ = Eventually([&] { return TcpListening(port_); }, std::chrono::seconds(10));
  }
  ~TurnProcess() {
    child_->Signal(SIGTERM);
    child_->Wait(std::chrono::seconds(5));
  }
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace veltrane::testing
