// HTTP/1.1 server with WebSocket upgrades on Boost.Beast, over plain TCP or TLS.
//
// A Server owns an io_context run by a few threads. Every connection runs on a
// strand of its own: calls for one connection never overlap, calls for different
// connections may run at once on different threads. Handlers must therefore be
// thread-safe, must not block for long, and must not throw (a throw is caught and
// answered with 500, but it is a bug).
//
// Limits that keep a misbehaving client from hurting the others: a bounded number of
// connections, in all and per client network (with a share kept for networks that hold
// none yet), a time limit for the head of each request (request line and headers, sent
// slowly or not at all) and for the whole request, one for every step of writing an
// answer, a request body limit, a WebSocket message limit, an idle limit on WebSocket
// connections (with keep-alive pings), and bounds on the bytes queued for WebSocket
// peers that do not read, per connection and in all.
//
// Behind a reverse proxy every connection comes from the proxy. Connections from
// trusted_proxies are counted against the network of the client the proxy names: in a
// PROXY header at their start (plain HTTP only: with TLS here, the proxy passes TLS
// through and the header would sit in front of it) or in each request's
// X-Forwarded-For; Request::Remote is that client. Anyone else is taken for what its
// socket says.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/forwarded.h"
#include "base/log.h"

namespace veltrane::base::http {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

inline std::string_view Sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// One request as the handlers see it.
struct Request {
  RequestMessage Msg;
  // The client's IP address (IPv4-mapped IPv6 given as IPv4); behind a trusted proxy,
  // the client it names.
  std::string Remote;

  std::string_view Method() const { return Sv(Msg.method_string()); }
  std::string_view Target() const { return Sv(Msg.target()); }
  // The target up to "?", still percent-encoded.
  std::string_view Path() const;
  // The target after "?" ("" without one).
  std::string_view Query() const;
  // A header's value ("" when absent).
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A handler's answer: a body from memory, or the whole of an open regular file.
struct Response {
  unsigned Status = 200;
  std::string ContentType;  // left out when empty
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  Fd File;  // when set, the answer's body is this file, from its start to its end

  static Response Text(unsigned status, std::string body);
  static Response Json(unsigned status, std::string body);
  static Response Empty(unsigned status);
};

// The server side of one WebSocket connection. Thread-safe; never blocks.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text message. When the queue holds more than the server's limit the
  // peer is not reading: the connection is dropped at once.
  virtual void Send(std::string text) = 0;
  // Sends the close frame with code and reason after the messages queued so far;
  // later Sends are dropped. Only the first Close counts.
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual const std::string& Remote() const = 0;
};

// Receives what arrives on one WebSocket connection; called on its strand.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void OnMessage(std::string_view data, bool text) = 0;
  // Called once when the connection is gone (closed by either side, failed or timed out).
  virtual void OnClose() = 0;
};

// The answer to an upgrade request.
struct Upgrade {
  // When set: answer with this response and do not upgrade.
  std::optional<Response> Refuse;
  // Otherwise called once the handshake completed; returns the connection's handler
  // (nullptr: nothing is expected from the peer; the connection is closed unless
  // open closed it already).
  std::function<std::shared_ptr<WebSocketHandler>(const std::shared_ptr<WebSocket>&)> Open;
};

// The largest request head (request line and headers) read; more is answered 431.
inline constexpr size_t kMaxRequestHead = 16 * 1024;

struct ServerOptions {
  std::function<Response(const Request&)> Handle;        // every request that is not an upgrade
  std::function<http::Upgrade(const Request&)> Upgrade;  // upgrade requests; absent: 404
  std::string TlsCert;                                   // PEM certificate chain; empty: plain HTTP
  std::string TlsKey;                                    // PEM private key
  size_t MaxConnections = 1024;
  // Connections one client network (NetworkOf) may hold at once; 0: no limit of its own.
  size_t MaxConnectionsPerNetwork = 0;
  // The last places under max_connections go only to networks that hold no connection
  // yet, so that a few busy networks cannot lock newcomers out.
  size_t ReservedForNewNetworks = 0;
  size_t MaxBody = 1 << 20;
  size_t MaxWsMessage = 1 << 20;
  size_t MaxWsQueued = 8 << 20;  // bytes queued for one WebSocket peer
  // Bytes queued for all WebSocket peers together; 0: no limit. Past it, a peer whose
  // queue is not empty (it is not keeping up) is dropped instead of queuing more.
  size_t MaxWsQueuedTotal = 0;
  std::chrono::seconds RequestTimeout{20};  // one request, from the wait for it to its body
  // The request line and headers, from the wait for them (a kept-alive connection's
  // wait for its next request included); a client that trickles them in or sends half
  // gives its place back when this passes. Never longer than request_timeout.
  std::chrono::seconds HeadTimeout{20};
  std::chrono::seconds WriteTimeout{30};   // each step of writing an answer
  std::chrono::seconds WsIdleTimeout{75};  // nothing from the peer; pings go out halfway
  int Threads = 2;
  // Reverse proxies whose PROXY headers and X-Forwarded-For are believed.
  std::vector<IPPrefix> TrustedProxies;
  base::Logger Logger;
};

// What a server holds and has turned away since it started; for monitoring.
struct ServerStats {
  size_t Connections = 0;
  size_t WsQueuedBytes = 0;          // bytes queued for all WebSocket peers
  uint64_t RefusedTotal = 0;         // the connection limit
  uint64_t RefusedPerNetwork = 0;    // the limit per network
  uint64_t RefusedKeptForNew = 0;    // the places kept for new networks
  uint64_t RefusedProxyHeader = 0;   // a trusted proxy's malformed PROXY header
  uint64_t RefusedForwardedFor = 0;  // a trusted proxy's malformed X-Forwarded-For
  uint64_t DroppedNotReading = 0;    // WebSocket peers that did not read
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS files when given, binds host:port (port 0: the system picks one)
  // and starts serving on the server's threads.
  Status Start(const std::string& host, uint16_t port);
  // The bound port (0 before Start).
  uint16_t Port() const;
  bool Tls() const;
  ServerStats Stats() const;
  // Stops accepting, drops every connection and joins the threads. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::base::http
