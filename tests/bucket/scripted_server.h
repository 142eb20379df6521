// A tiny HTTP/1.1 server on 127.0.0.1 whose answers a test scripts, for the
// behaviour of services that answer badly: malformed XML, a body cut short, no
// answer at all, a body that trickles, a range ignored. It records every request
// (method, target, headers, body size and the start of the body) and answers each
// on its own connection, which it then closes, unless it keeps connections open
// for further requests (keepAlive).
//
// Thread-safety: one thread accepts, one thread serves each connection; the
// record is guarded by mu_. The destructor stops and joins them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::bucket::testing {

struct Seen {
  std::string Method;
  std::string Target;                          // path and query as sent
  std::map<std::string, std::string> Headers;  // lower-case names
  uint64_t BodySize = 0;
  std::string Body;  // the first kKeep bytes

  static constexpr size_t kKeep = 1 << 20;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "<absent>" : it->second;
  }
};

struct Reply {
  enum class Sending {
    kWhole,    // status, headers and body, then close
    kShort,    // Content-Length of the whole body, half of it sent, then close
    kSilent,   // no answer until the client goes away
    kTrickle,  // headers, then one byte of the body every 20 ms
  };
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  Sending Mode = Sending::kWhole;
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  explicit ScriptedServer(Script script, bool keepAlive = false)
      : script_(std::move(script)), keepAlive_(keepAlive) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    acceptor_.join();
    std::list<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(listener_);
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Connections accepted so far.
  int Accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  // Waits until fd is readable (or writable); false once the server stops.
  bool wait(int fd, short events) {
    while (!stop_) {
      pollfd p{.fd = fd, .events = events, .revents = 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (wait(listener_, POLLIN)) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      if (!wait(fd, POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one request; false when the connection ends first.
  bool readRequest(int fd, Seen& s) {
    std::string head;
    char buf[65536];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (!wait(fd, POLLIN)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string rest = head.substr(end + 4);
    head.resize(end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    s.Method = first.substr(0, sp1);
    s.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        s.Headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    uint64_t want =
        s.Headers.count("content-length") ? std::stoull(s.Headers["content-length"]) : 0;
    if (s.Header("expect") == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    auto keep = [&](const char* data, size_t n) {
      s.BodySize += n;
      if (s.Body.size() < Seen::kKeep)
        s.Body.append(data, std::min(n, Seen::kKeep - s.Body.size()));
    };
    keep(rest.data(), rest.size());
    while (s.BodySize < want) {
      if (!wait(fd, POLLIN)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      keep(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    while (serveOne(fd) && keepAlive_) {
    }
  }

  // Answers one request; true when the connection may carry another.
  bool serveOne(int fd) {
    Seen s;
    if (!readRequest(fd, s)) return false;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    Reply r = script_(s);
    if (r.Mode == Reply::Sending::kSilent) {
      char c;
      while (wait(fd, POLLIN) && ::recv(fd, &c, 1, 0) > 0) {
      }
      return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.Status) + " Scripted\r\n";
    for (const auto& [k, v] : r.Headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
    bool again = keepAlive_ && r.Mode == Reply::Sending::kWhole;
    out += again ? "\r\n" : "Connection: close\r\n\r\n";
    if (r.Mode == Reply::Sending::kWhole) {
      return sendAll(fd, out + (s.Method == "HEAD" ? "" : r.Body)) && again;
    }
    if (r.Mode == Reply::Sending::kShort) {
      sendAll(fd, out + r.Body.substr(0, r.Body.size() / 2));
      return false;
    }
    if (!sendAll(fd, out)) return false;
    for (char c : r.Body) {
      if (!sendAll(fd, std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Script script_;
  bool keepAlive_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> conns_;
  std::vector<Seen> seen_;
};

}  // namespace veltrane::bucket::testing
