// Test support: a small STUN server on a 127.0.0.1 UDP socket, run on a thread,
// whose answers can be made wrong in the ways a real network gets them wrong.
// It writes its answers itself, independently of the codec under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::netcheck::testing {

enum class Answer {
  kReflect,        // the address and port the request came from
  kOtherPort,      // the right answer, but sent from another socket
  kSilent,         // nothing
  kNoiseThenTrue,  // junk, a wrong transaction, another socket's answer, then the right answer
  kErrorResponse,  // a binding error response, no mapped address
  kIPv6,           // an IPv6 mapped address (2001:db8::7) with the request's port
};

class Responder {
 public:
  explicit Responder(Answer answer, int portOffset = 0)
      : answer_(answer), portOffset_(portOffset), fd_(bound()), other_(bound()) {
    thread_ = std::thread([this] { run(); });
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }

  uint16_t Port() const { return portOf(fd_); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Requests() const { return requests_; }

 private:
  static int bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  static void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }

  // A response to the request's header (first 20 bytes): type, then the
  // XOR-MAPPED-ADDRESS unless it is an error response.
  static std::vector<uint8_t> response(const uint8_t* request, uint16_t type, bool ipv6,
                                       uint32_t addrHostOrder, uint16_t port) {
    std::vector<uint8_t> b;
    put16(b, type);
    put16(b, 0);                                   // length, set below
    b.insert(b.end(), request + 4, request + 20);  // cookie and transaction id
    const uint8_t* mask = request + 4;             // cookie then transaction id
    if (type == 0x0101) {
      put16(b, 0x0020);
      put16(b, ipv6 ? 20 : 8);
      b.push_back(0);
      b.push_back(ipv6 ? 2 : 1);
      put16(b, port ^ 0x2112);
      if (ipv6) {
        uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
        for (int i = 0; i < 16; i++) b.push_back(a[i] ^ mask[i]);
      } else {
        for (int i = 0; i < 4; i++)
          b.push_back(static_cast<uint8_t>(addrHostOrder >> (24 - 8 * i)) ^ mask[i]);
      }
    } else {
      put16(b, 0x0009);  // ERROR-CODE 400
      put16(b, 4);
      b.insert(b.end(), {0, 0, 4, 0});
    }
    b[3] = static_cast<uint8_t>(b.size() - 20);
    return b;
  }

  void send(int fd, const std::vector<uint8_t>& b, const sockaddr_in& to) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20) continue;
      requests_++;
      uint32_t addr = ntohl(from.sin_addr.s_addr);
      uint16_t port = static_cast<uint16_t>(ntohs(from.sin_port) + portOffset_);
      auto right = response(buf, 0x0101, false, addr, port);
      switch (answer_) {
        case Answer::kReflect:
          send(fd_, right, from);
          break;
        case Answer::kOtherPort:
          send(other_, right, from);
          break;
        case Answer::kSilent:
          break;
        case Answer::kNoiseThenTrue: {
          send(fd_, {'h', 'e', 'l', 'l', 'o'}, from);
          uint8_t otherID[20];
          std::copy(buf, buf + 20, otherID);
          otherID[19] ^= 1;
          send(fd_, response(otherID, 0x0101, false, 0xC0000201, 1), from);
          send(other_, response(buf, 0x0101, false, 0xC0000202, 2), from);
          auto trailing = right;
          trailing.insert(trailing.end(), {0, 0, 0, 0});  // length no longer matches
          send(fd_, trailing, from);
          send(fd_, right, from);
          break;
        }
        case Answer::kErrorResponse:
          send(fd_, response(buf, 0x0111, false, 0, 0), from);
          break;
        case Answer::kIPv6:
          send(fd_, response(buf, 0x0101, true, 0, port), from);
          break;
      }
    }
  }

  Answer answer_;
  int portOffset_;
  int fd_;
  int other_;  // the socket that answers "from another port"
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace veltrane::netcheck::testing
