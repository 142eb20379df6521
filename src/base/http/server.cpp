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

std::string_view Request::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target();
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view Request::Header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

bool Request::HasHeader(std::string_view name) const {
  return msg.find(boost::beast::string_view(name.data(), name.size())) != msg.end();
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Response Response::Text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response Response::Json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::Empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string RemoteAddress(const tcp::socket& s) {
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
  impl_->opt = std::move(options);
}

Server::~Server() {
  Stop();
}

uint16_t Server::port() const {
  return impl_->port;
}
bool Server::tls() const {
  return impl_->tls.has_value();
}

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a similar passing trouble: wait a little instead of spinning.
      opt.logger.Warn("accept failed", {{"err", ec.message()}});
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    Accepted(std::move(s));
    Accept();
  });
}

std::optional<std::string> Server::Impl::Admit(const std::string& network) {
  std::lock_guard lock(conns_mu);
  auto it = per_network.find(network);
  size_t held = it == per_network.end() ? 0 : it->second;
  if (conns >= opt.max_connections) return "connection limit";
  if (opt.max_connections_per_network > 0 && held >= opt.max_connections_per_network) {
    return "connection limit per network";
  }
  if (held > 0 && conns + opt.reserved_for_new_networks >= opt.max_connections) {
    return "places left are kept for new networks";
  }
  conns++;
  per_network[network]++;
  return std::nullopt;
}

void Server::Impl::Release(const std::string& network) {
  std::lock_guard lock(conns_mu);
  conns--;
  auto it = per_network.find(network);
  if (it != per_network.end() && --it->second == 0) per_network.erase(it);
}

void Server::Impl::Accepted(tcp::socket s) {
  std::string remote = RemoteAddress(s);
  std::string network = NetworkOf(remote);
  if (auto why = Admit(network)) {
    opt.logger.Warn("connection refused", {{"reason", *why}, {"remote", remote}});
    beast::error_code ignored;
    s.close(ignored);
    return;
  }
  Slot slot(this, network);
  if (tls) {
    auto session = std::make_shared<HttpSession<TlsStream>>(this, std::move(slot),
                                                            TlsStream(std::move(s), *tls), remote);
    session->Begin();
  } else {
    auto session = std::make_shared<HttpSession<PlainStream>>(this, std::move(slot),
                                                              PlainStream(std::move(s)), remote);
    session->Begin();
  }
}

Status Server::Start(const std::string& host, uint16_t port) {
  Impl& m = *impl_;
  try {
    if (!m.opt.tls_cert.empty() || !m.opt.tls_key.empty()) {
      m.tls.emplace(ssl::context::tls_server);
      m.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
      SSL_CTX* ctx = m.tls->native_handle();
      // TLS 1.2 only with forward secrecy and authenticated encryption; TLS 1.3 keeps
      // the library's suites, which all are such.
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        return Fail("http: cannot set the TLS versions and ciphers");
      }
      SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      m.tls->use_certificate_chain_file(m.opt.tls_cert);
      m.tls->use_private_key_file(m.opt.tls_key, ssl::context::pem);
    }
    tcp::resolver resolver(m.ioc);
    auto results = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive);
    if (results.empty()) return Fail("http: cannot resolve " + host);
    tcp::endpoint ep = results.begin()->endpoint();
    m.acceptor.open(ep.protocol());
    m.acceptor.set_option(net::socket_base::reuse_address(true));
    m.acceptor.bind(ep);
    m.acceptor.listen(net::socket_base::max_listen_connections);
    m.port = m.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ignored;
    m.acceptor.close(ignored);
    return Fail(std::string("http: cannot listen on ") + host + ":" + std::to_string(port) + ": " +
                e.what());
  }
  m.Accept();
  int n = m.opt.threads > 0 ? m.opt.threads : 1;
  for (int i = 0; i < n; i++) {
    m.threads.emplace_back([&m] {
      for (;;) {
        try {
          m.ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler that threw must not take the whole server down.
          m.opt.logger.Error("http: handler failed", {{"err", e.what()}});
        }
      }
    });
  }
  return Ok();
}

void Server::Stop() {
  Impl& m = *impl_;
  if (m.stopped.exchange(true)) return;
  net::post(m.ioc, [&m] {
    beast::error_code ignored;
    m.acceptor.close(ignored);
  });
  m.ioc.stop();
  for (auto& t : m.threads) t.join();
  m.threads.clear();
}

}  // namespace veltrane::base::http
