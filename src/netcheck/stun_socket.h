// One IPv4 UDP socket that asks STUN servers how they see this computer.
//
// The socket is bound to any local port of any address; every server is asked
// over the same socket, so that answers from different servers describe the same
// local port and can be compared. Ask blocks for up to two attempts of 1.5 s and
// returns early when its context ends.
// Thread-safety: one Ask at a time per socket (answers are read from the shared
// socket); LocalPort may be called any time. Move-only; the socket closes with it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::netcheck {

class StunSocket {
 public:
  // Opens and binds the socket. Fails when UDP over IPv4 is not available.
  static base::Result<StunSocket> Open();

  StunSocket(StunSocket&& o) noexcept;
  StunSocket& operator=(StunSocket&& o) noexcept;
  StunSocket(const StunSocket&) = delete;
  StunSocket& operator=(const StunSocket&) = delete;
  ~StunSocket();

  // The bound local port (0 when it cannot be read).
  uint16_t LocalPort() const;

  // Sends binding requests to server and returns the mapped address of the first
  // answer that comes from that very address and port with the request's
  // transaction id ("a.b.c.d:port", IPv6 in brackets). Fails with "no answer"
  // after two silent attempts, with the answer's error when it has no usable
  // XOR-MAPPED-ADDRESS, or with the context's error when it ends.
  base::Result<std::string> Ask(const base::Ctx& ctx, const sockaddr_in& server);

 private:
  explicit StunSocket(int fd) : fd_(fd) {}
  void close();

  int fd_ = -1;
};

// Resolves "host:port" to an IPv4 UDP address. Hosts that cannot have one fail
// without a lookup: an empty host, an IPv6 address, and names under ".invalid",
// which never exist and must not leak a query to the resolver.
base::Result<sockaddr_in> ResolveUDP4(const std::string& target);

}  // namespace veltrane::netcheck
