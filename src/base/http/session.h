// Internal to the HTTP server: the server's state and the per-connection sessions
// (HTTP, then WebSocket after an upgrade), each templated on plain TCP or TLS.
// A session lives as long as an asynchronous operation holds it; all its I/O runs on
// the connection's strand. WsSession's queue is guarded by its own mutex because
// Send and Close come from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http/network.h"
#include "base/http/proxy_header.h"
#include "base/http/server.h"

namespace veltrane::base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using Tcp = boost::asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Server::Impl {
  // Declaration order matters: the io_context destroys pending handlers (and with them
  // the sessions, which use conns, tls and opt) when it goes, so it goes first.
  ServerOptions Opt;
  std::mutex ConnsMu;
  size_t Conns = 0;                          // guarded by conns_mu
  std::map<std::string, size_t> PerNetwork;  // open connections; guarded by conns_mu
  std::atomic<size_t> WsQueued{0};           // bytes queued for all WebSocket peers
  std::optional<ssl::context> Tls;
  net::io_context Ioc;
  Tcp::acceptor Acceptor{Ioc};
  std::vector<std::thread> Threads;
  uint16_t Port = 0;
  std::atomic<bool> Stopped{false};
  // Refusals, for Stats.
  std::atomic<uint64_t> RefusedTotal{0}, RefusedPerNetwork{0}, RefusedKeptForNew{0},
      RefusedProxyHeader{0}, RefusedForwardedFor{0}, DroppedNotReading{0};

  void Accept();
  void Accepted(Tcp::socket s);
  // Counts a new connection from network; the reason when a limit refuses it. A
  // trusted proxy's connection (proxy) is held to the total only.
  std::optional<std::string> Admit(const std::string& network, bool proxy);
  // Counts a held connection against network to instead (the client a proxy named);
  // the reason when to's limits refuse it, and then it stays where it was.
  std::optional<std::string> Move(std::string& network, const std::string& to, bool proxy);
  void Release(const std::string& network);

 private:
  // Whether network's limits refuse one more connection beside others held by anyone.
  std::optional<std::string> networkRefusesLocked(const std::string& network, size_t others);
};

// One counted connection; frees its place when destroyed.
class Slot {
 public:
  Slot(Server::Impl* srv, std::string network) : srv_(srv), network_(std::move(network)) {}
  Slot(Slot&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)), network_(std::move(o.network_)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (srv_) srv_->Release(network_);
  }
  // Counts the connection against the network of client instead (Impl::Move).
  std::optional<std::string> MoveTo(const std::string& client, bool proxy) {
    return srv_->Move(network_, NetworkOf(client), proxy);
  }

 private:
  Server::Impl* srv_;
  std::string network_;
};

// A response and the serializer that writes it, kept together while writing.
template <class Body>
struct Outgoing {
  explicit Outgoing(bhttp::response<Body>&& r) : Res(std::move(r)), Sr(Res) {}
  bhttp::response<Body> Res;
  bhttp::response_serializer<Body> Sr;
};

template <class Stream>
class WsSession : public WebSocket, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server::Impl* srv, Slot slot, Stream&& stream, std::string remote)
      : srv_(srv), slot_(std::move(slot)), ws_(std::move(stream)), remote_(std::move(remote)) {}

  void Accept(RequestMessage req, decltype(Upgrade::Open) open) {
    auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    to.idle_timeout = srv_->Opt.WsIdleTimeout;
    to.keep_alive_pings = true;
    ws_.set_option(to);
    ws_.read_message_max(srv_->Opt.MaxWsMessage);
    auto self = this->shared_from_this();
    auto r = std::make_shared<RequestMessage>(std::move(req));
    ws_.async_accept(*r, [self, r, open = std::move(open)](beast::error_code ec) {
      if (ec) return;
      try {
        if (open) self->handler_ = open(self);
      } catch (const std::exception& e) {
        self->srv_->Opt.Logger.Error("http: websocket open failed", {{"err", e.what()}});
      }
      if (!self->handler_) self->Close(1000, "");
      self->read();
    });
  }

  void Send(std::string text) override {
    std::lock_guard lock(mu_);
    if (gone_ || close_.has_value()) return;
    size_t totalLimit = srv_->Opt.MaxWsQueuedTotal;
    bool overTotal =
        totalLimit > 0 && queued_ > 0 && srv_->WsQueued.load() + text.size() > totalLimit;
    if (queued_ + text.size() > srv_->Opt.MaxWsQueued || overTotal) {
      // The peer does not read: drop it rather than buffer without end. A peer whose
      // queue is empty keeps up, so the shared budget never drops it.
      gone_ = true;
      clearLocked();
      srv_->DroppedNotReading++;
      srv_->Opt.Logger.Warn("websocket dropped",
                            {{"reason", "peer not reading"}, {"remote", remote_}});
      net::post(ws_.get_executor(), [self = this->shared_from_this()] {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      return;
    }
    queued_ += text.size();
    srv_->WsQueued.fetch_add(text.size());
    queue_.push_back(std::move(text));
    kickLocked();
  }

  void Close(uint16_t code, std::string reason) override {
    std::lock_guard lock(mu_);
    if (gone_ || close_.has_value()) return;
    close_.emplace(static_cast<websocket::close_code>(code),
                   beast::string_view(reason.data(), reason.size()));
    kickLocked();
  }

  const std::string& Remote() const override { return remote_; }

 private:
  void clearLocked() {
    srv_->WsQueued.fetch_sub(queued_);
    queue_.clear();
    queued_ = 0;
  }

  void kickLocked() {
    if (writing_) return;
    writing_ = true;
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->writeNext(); });
  }

  // On the strand: writes the next queued message, then the close frame.
  void writeNext() {
    std::unique_lock lock(mu_);
    if (gone_) {
      writing_ = false;
      return;
    }
    if (!queue_.empty()) {
      auto msg = std::make_shared<std::string>(std::move(queue_.front()));
      queue_.pop_front();
      queued_ -= msg->size();
      srv_->WsQueued.fetch_sub(msg->size());
      lock.unlock();
      ws_.text(true);
      ws_.async_write(net::buffer(*msg),
                      [self = this->shared_from_this(), msg](beast::error_code ec, size_t) {
                        if (ec) {
                          std::lock_guard l(self->mu_);
                          self->writing_ = false;
                          return;
                        }
                        self->writeNext();
                      });
      return;
    }
    if (close_.has_value() && !closeSent_) {
      closeSent_ = true;
      auto reason = *close_;
      lock.unlock();
      ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code) {
        std::lock_guard l(self->mu_);
        self->writing_ = false;
      });
      return;
    }
    writing_ = false;
  }

  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      std::string data = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->handler_) {
        try {
          self->handler_->OnMessage(data, self->ws_.got_text());
        } catch (const std::exception& e) {
          self->srv_->Opt.Logger.Error("http: websocket handler failed", {{"err", e.what()}});
        }
      }
      self->read();
    });
  }

  void finish() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      clearLocked();
    }
    if (handler_) {
      auto h = std::move(handler_);
      try {
        h->OnClose();
      } catch (const std::exception& e) {
        srv_->Opt.Logger.Error("http: websocket handler failed", {{"err", e.what()}});
      }
    }
  }

  Server::Impl* srv_;
  Slot slot_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::shared_ptr<WebSocketHandler> handler_;  // strand only

  std::mutex mu_;  // guards the fields below
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool gone_ = false;
  bool closeSent_ = false;
  std::optional<websocket::close_reason> close_;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // proxy: remote is a trusted proxy.
  HttpSession(Server::Impl* srv, Slot slot, Stream&& stream, std::string remote, bool proxy)
      : srv_(srv),
        slot_(std::move(slot)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        proxy_(proxy) {}

  void Begin() {
    // Start on the connection's strand.
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->lowest().expires_after(self->srv_->Opt.RequestTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return;  // scanners and plain clients: not worth a line
          self->readRequest();
        });
      } else if (self->proxy_) {
        self->lowest().expires_after(
            std::min(self->srv_->Opt.HeadTimeout, self->srv_->Opt.RequestTimeout));
        self->readProxyHeader();
      } else {
        self->readRequest();
      }
    });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // A trusted proxy's connection may open with a PROXY header naming the client; what
  // follows it stays in buf_ for the request parser.
  void readProxyHeader() {
    stream_.async_read_some(buf_.prepare(512), [self = this->shared_from_this()](
                                                   beast::error_code ec, size_t n) {
      if (ec) return;
      self->buf_.commit(n);
      std::string_view data(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      ProxyHeader h = ParseProxyHeader(data);
      switch (h.State) {
        case ProxyState::kNone:
          return self->readRequest();
        case ProxyState::kIncomplete:
          return self->readProxyHeader();
        case ProxyState::kBad:
          self->srv_->RefusedProxyHeader++;
          self->srv_->Opt.Logger.Warn("connection refused",
                                      {{"reason", h.Error}, {"remote", self->remote_}});
          return self->answer(Response::Text(400, "bad PROXY header\n"), 11, false);
        case ProxyState::kDone:
          break;
      }
      self->buf_.consume(h.Length);
      if (!h.Source.empty()) {
        bool proxy = InAny(self->srv_->Opt.TrustedProxies, h.Source);
        if (auto why = self->slot_.MoveTo(h.Source, proxy)) {
          self->srv_->Opt.Logger.Warn("connection refused",
                                      {{"reason", *why}, {"remote", h.Source}});
          return self->drop();
        }
        // The named client may be a proxy of its own, whose X-Forwarded-For counts.
        self->remote_ = h.Source;
        self->proxy_ = proxy;
      }
      self->readRequest();
    });
  }

  void drop() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  // The client of a request that came from a trusted proxy, counted against its
  // network; an answer when that cannot be.
  std::optional<Response> forwardedClient(Request& req) {
    if (!proxy_) return std::nullopt;
    std::string header;
    auto [from, to] = req.Msg.equal_range("X-Forwarded-For");
    for (auto f = from; f != to; ++f) {
      if (!header.empty()) header += ',';
      header += Sv(f->value());
    }
    auto client = ForwardedClient(header, srv_->Opt.TrustedProxies);
    if (!client) {
      srv_->RefusedForwardedFor++;
      srv_->Opt.Logger.Warn("request refused", {{"reason", client.error()}, {"remote", remote_}});
      return Response::Text(400, "bad X-Forwarded-For\n");
    }
    if (client->empty()) *client = remote_;
    if (auto why = slot_.MoveTo(*client, InAny(srv_->Opt.TrustedProxies, *client))) {
      srv_->Opt.Logger.Warn("request refused", {{"reason", *why}, {"remote", *client}});
      return Response::Text(503, "too many connections from this network\n");
    }
    req.Remote = *client;
    return std::nullopt;
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(srv_->Opt.MaxBody);
    parser_->header_limit(kMaxRequestHead);
    // Both limits count from the start of the wait: a time limit per read would let a
    // client keep its place by sending a byte now and then.
    const auto started = std::chrono::steady_clock::now();
    lowest().expires_after(std::min(srv_->Opt.HeadTimeout, srv_->Opt.RequestTimeout));
    bhttp::async_read_header(
        stream_, buf_, *parser_,
        [self = this->shared_from_this(), started](beast::error_code ec, size_t) {
          if (ec) return self->onRead(ec);
          self->lowest().expires_at(started + self->srv_->Opt.RequestTimeout);
          self->readBody();
        });
  }

  // Clients that ask first ("Expect: 100-continue", as libcurl does for larger bodies)
  // are told to go on instead of being left to wait for their own time limit.
  void readBody() {
    auto self = this->shared_from_this();
    auto read = [self] {
      bhttp::async_read(self->stream_, self->buf_, *self->parser_,
                        [self](beast::error_code ec, size_t) { self->onRead(ec); });
    };
    const auto& head = parser_->get();
    if (!parser_->is_done() && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      auto goOn = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       head.version());
      bhttp::async_write(stream_, *goOn, [self, goOn, read](beast::error_code ec, size_t) {
        if (!ec) read();
      });
      return;
    }
    read();
  }

  void onRead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream) return shutdown();
    if (ec == bhttp::error::body_limit)
      return answer(Response::Text(413, "request too large\n"), 11, false);
    if (ec == bhttp::error::header_limit)
      return answer(Response::Text(431, "header too large\n"), 11, false);
    if (ec) {
      if (ec == beast::error::timeout || ec == net::error::operation_aborted ||
          ec == net::error::eof || ec == net::error::connection_reset ||
          ec.category() == net::error::get_ssl_category() ||
          ec == net::ssl::error::stream_truncated) {
        return;
      }
      // Anything the parser could not make sense of.
      return answer(Response::Text(400, "bad request\n"), 11, false);
    }
    Request req{parser_->release(), remote_};
    unsigned version = req.Msg.version();
    bool keep = req.Msg.keep_alive();
    if (auto refused = forwardedClient(req)) return answer(std::move(*refused), version, false);
    if (websocket::is_upgrade(req.Msg)) {
      if (!srv_->Opt.Upgrade) return answer(Response::Text(404, "not found\n"), version, false);
      Upgrade up;
      try {
        up = srv_->Opt.Upgrade(req);
      } catch (const std::exception& e) {
        srv_->Opt.Logger.Error("http: upgrade handler failed", {{"err", e.what()}});
        return answer(Response::Text(500, "internal error\n"), version, false);
      }
      if (up.Refuse) return answer(std::move(*up.Refuse), version, false);
      lowest().expires_never();
      auto ws = std::make_shared<WsSession<Stream>>(srv_, std::move(slot_), std::move(stream_),
                                                    req.Remote);
      ws->Accept(std::move(req.Msg), std::move(up.Open));
      return;
    }
    Response res;
    try {
      res = srv_->Opt.Handle ? srv_->Opt.Handle(req) : Response::Text(404, "not found\n");
    } catch (const std::exception& e) {
      srv_->Opt.Logger.Error("http: handler failed", {{"err", e.what()}});
      res = Response::Text(500, "internal error\n");
    }
    answer(std::move(res), version, keep);
  }

  template <class Body>
  void head(bhttp::response<Body>& m, Response& r, bool keep) {
    m.set(bhttp::field::server, "veltrane");
    if (!r.ContentType.empty()) m.set(bhttp::field::content_type, r.ContentType);
    for (auto& [k, v] : r.Headers) m.set(k, v);
    m.keep_alive(keep);
  }

  void answer(Response r, unsigned version, bool keep) {
    if (r.File) {
      bhttp::response<bhttp::file_body> m{static_cast<bhttp::status>(r.Status), version};
      head(m, r, keep);
      beast::file_posix f;
      f.native_handle(r.File.Release());
      beast::error_code ec;
      m.body().reset(std::move(f), ec);
      if (ec) return answer(Response::Text(500, "cannot read file\n"), version, false);
      m.prepare_payload();
      write(std::make_shared<Outgoing<bhttp::file_body>>(std::move(m)), keep);
      return;
    }
    bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(r.Status), version};
    head(m, r, keep);
    m.body() = std::move(r.Body);
    m.prepare_payload();
    write(std::make_shared<Outgoing<bhttp::string_body>>(std::move(m)), keep);
  }

  // Writes step by step so that the time limit counts from the last progress, not
  // from the start: a large download to a slow but steady client goes through.
  template <class Body>
  void write(std::shared_ptr<Outgoing<Body>> out, bool keep) {
    lowest().expires_after(srv_->Opt.WriteTimeout);
    bhttp::async_write_some(
        stream_, out->Sr,
        [self = this->shared_from_this(), out, keep](beast::error_code ec, size_t) {
          if (ec) return;
          if (!out->Sr.is_done()) return self->write(out, keep);
          if (!keep) return self->shutdown();
          self->readRequest();
        });
  }

  void shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(Tcp::socket::shutdown_send, ignored);
    }
  }

  Server::Impl* srv_;
  Slot slot_;
  Stream stream_;
  beast::flat_buffer buf_;
  std::string remote_;  // the socket's address, or the client a PROXY header named
  bool proxy_;          // remote_ is a trusted proxy
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

}  // namespace veltrane::base::http
