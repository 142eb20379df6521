#include "base/http/server.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/http/network.h"
#include "base/http/session.h"

namespace veltrane::base::http {

std::string_view Request::Path() const {
  std::string_view t = Target();
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = Target();
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::Header(std::string_view name) const {
  auto it = Msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == Msg.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

bool Request::HasHeader(std::string_view name) const {
  return Msg.find(boost::beast::string_view(name.data(), name.size())) != Msg.end();
}

Response Response::Text(unsigned status, std::string body) {
  Response r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = std::move(body);
  return r;
}

Response Response::Json(unsigned status, std::string body) {
  Response r;
  r.Status = status;
  r.ContentType = "application/json";
  r.Body = std::move(body);
  return r;
}

Response Response::Empty(unsigned status) {
  Response r;
  r.Status = status;
  return r;
}

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string RemoteAddress(const Tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return a.to_v6().to_v4().to_string();
  }
  return a.to_string();
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->Opt = std::move(options);
}

Server::~Server() {
  Stop();
}

uint16_t Server::Port() const {
  return impl_->Port;
}
bool Server::Tls() const {
  return impl_->Tls.has_value();
}

ServerStats Server::Stats() const {
  Impl& m = *impl_;
  ServerStats s;
  {
    std::lock_guard lock(m.ConnsMu);
    s.Connections = m.Conns;
  }
  s.WsQueuedBytes = m.WsQueued.load();
  s.RefusedTotal = m.RefusedTotal.load();
  s.RefusedPerNetwork = m.RefusedPerNetwork.load();
  s.RefusedKeptForNew = m.RefusedKeptForNew.load();
  s.RefusedProxyHeader = m.RefusedProxyHeader.load();
  s.RefusedForwardedFor = m.RefusedForwardedFor.load();
  s.DroppedNotReading = m.DroppedNotReading.load();
  return s;
}

void Server::Impl::Accept() {
  Acceptor.async_accept(net::make_strand(Ioc), [this](beast::error_code ec, Tcp::socket s) {
    if (ec == net::error::operation_aborted || !Acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing trouble: wait a little instead of spinning.
      Opt.Logger.Warn("accept failed", {{"err", ec.message()}});
      auto timer = std::make_shared<net::steady_timer>(Ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    Accepted(std::move(s));
    Accept();
  });
}

std::optional<std::string> Server::Impl::Admit(const std::string& network, bool proxy) {
  std::lock_guard lock(ConnsMu);
  if (Conns >= Opt.MaxConnections) {
    RefusedTotal++;
    return "connection limit";
  }
  // A proxy's connections count against their clients' networks once those are known.
  if (!proxy) {
    if (auto why = networkRefusesLocked(network, Conns)) return why;
  }
  Conns++;
  PerNetwork[network]++;
  return std::nullopt;
}

std::optional<std::string> Server::Impl::networkRefusesLocked(const std::string& network,
                                                              size_t others) {
  auto it = PerNetwork.find(network);
  size_t held = it == PerNetwork.end() ? 0 : it->second;
  if (Opt.MaxConnectionsPerNetwork > 0 && held >= Opt.MaxConnectionsPerNetwork) {
    RefusedPerNetwork++;
    return "connection limit per network";
  }
  if (held > 0 && others + Opt.ReservedForNewNetworks >= Opt.MaxConnections) {
    RefusedKeptForNew++;
    return "places left are kept for new networks";
  }
  return std::nullopt;
}

std::optional<std::string> Server::Impl::Move(std::string& network, const std::string& to,
                                              bool proxy) {
  std::lock_guard lock(ConnsMu);
  if (to == network) return std::nullopt;
  if (!proxy) {
    if (auto why = networkRefusesLocked(to, Conns - 1)) return why;
  }
  auto it = PerNetwork.find(network);
  if (it != PerNetwork.end() && --it->second == 0) PerNetwork.erase(it);
  PerNetwork[to]++;
  network = to;
  return std::nullopt;
}

void Server::Impl::Release(const std::string& network) {
  std::lock_guard lock(ConnsMu);
  Conns--;
  auto it = PerNetwork.find(network);
  if (it != PerNetwork.end() && --it->second == 0) PerNetwork.erase(it);
}

void Server::Impl::Accepted(Tcp::socket s) {
  std::string remote = RemoteAddress(s);
  std::string network = NetworkOf(remote);
  bool proxy = InAny(Opt.TrustedProxies, remote);
  if (auto why = Admit(network, proxy)) {
    Opt.Logger.Warn("connection refused", {{"reason", *why}, {"remote", remote}});
    beast::error_code ignored;
    s.close(ignored);
    return;
  }
  Slot slot(this, network);
  if (Tls) {
    auto session = std::make_shared<HttpSession<TlsStream>>(
        this, std::move(slot), TlsStream(std::move(s), *Tls), remote, proxy);
    session->Begin();
  } else {
    auto session = std::make_shared<HttpSession<PlainStream>>(
        this, std::move(slot), PlainStream(std::move(s)), remote, proxy);
    session->Begin();
  }
}

Status Server::Start(const std::string& host, uint16_t port) {
  Impl& m = *impl_;
  try {
    if (!m.Opt.TlsCert.empty() || !m.Opt.TlsKey.empty()) {
      m.Tls.emplace(ssl::context::tls_server);
      m.Tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      SSL_CTX* ctx = m.Tls->native_handle();
      // TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3 keeps
      // the library's suites, which all are such.
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        return Fail("http: cannot set the TLS versions and ciphers");
      }
      SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      m.Tls->use_certificate_chain_file(m.Opt.TlsCert);
      m.Tls->use_private_key_file(m.Opt.TlsKey, ssl::context::pem);
    }
    Tcp::resolver resolver(m.Ioc);
    auto results = resolver.resolve(host, std::to_string(port),
                                    Tcp::resolver::numeric_service | Tcp::resolver::passive);
    if (results.empty()) return Fail("http: cannot resolve " + host);
    Tcp::endpoint ep = results.begin()->endpoint();
    m.Acceptor.open(ep.protocol());
    m.Acceptor.set_option(net::socket_base::reuse_address(true));
    m.Acceptor.bind(ep);
    m.Acceptor.listen(net::socket_base::max_listen_connections);
    m.Port = m.Acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ignored;
    m.Acceptor.close(ignored);
    return Fail(std::string("http: cannot listen on ") + host + ":" + std::to_string(port) + ": " +
                e.what());
  }
  m.Accept();
  int n = m.Opt.Threads > 0 ? m.Opt.Threads : 1;
  for (int i = 0; i < n; i++) {
    m.Threads.emplace_back([&m] {
      for (;;) {
        try {
          m.Ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler that threw must not take the whole server down.
          m.Opt.Logger.Error("http: handler failed", {{"err", e.what()}});
        }
      }
    });
  }
  return Ok();
}

void Server::Stop() {
  Impl& m = *impl_;
  if (m.Stopped.exchange(true)) return;
  net::post(m.Ioc, [&m] {
    beast::error_code ignored;
    m.Acceptor.close(ignored);
  });
  m.Ioc.stop();
  for (auto& t : m.Threads) t.join();
  m.Threads.clear();
}

}  // namespace veltrane::base::http
