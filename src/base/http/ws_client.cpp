#include "base/http/ws_client.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "base/http/url.h"

namespace veltrane::base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using Tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Everything below except the public waits runs on the connection's I/O thread.
struct WsClient::Impl : std::enable_shared_from_this<Impl> {
  net::io_context Ioc;
  net::executor_work_guard<net::io_context::executor_type> Work{Ioc.get_executor()};
  ssl::context Tls{ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> Ws;
  Tcp::resolver Resolver{Ioc};
  std::thread Thread;
  std::atomic<bool> Closed{false};
  std::atomic<uint16_t> CloseCode{0};

  struct Pending {
    std::string Text;
    std::promise<beast::error_code> Done;
  };
  std::deque<std::shared_ptr<Pending>> Writes;  // I/O thread only
  beast::flat_buffer ReadBuf;

  template <class F>
  void WithWs(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&Ws)) {
      f(**p);
    } else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&Ws)) {
      f(**t);
    }
  }

  void Start() {
    Thread = std::thread([this] { Ioc.run(); });
  }

  void Stop() {
    CloseNow();
    Work.reset();
    if (Thread.joinable()) {
      if (Thread.get_id() == std::this_thread::get_id()) {
        Thread.detach();
      } else {
        Thread.join();
      }
    }
  }

  void CloseNow() {
    Closed = true;
    net::post(Ioc, [self = shared_from_this()] {
      beast::error_code ec;
      self->Resolver.cancel();
      self->WithWs([&](auto& w) { beast::get_lowest_layer(w).socket().close(ec); });
    });
  }

  void WriteNext() {
    if (Writes.empty()) return;
    auto p = Writes.front();
    WithWs([&](auto& w) {
      w.text(true);
      w.async_write(net::buffer(p->Text),
                    [self = shared_from_this(), p](beast::error_code ec, size_t) {
                      p->Done.set_value(ec);
                      self->Writes.pop_front();
                      self->WriteNext();
                    });
    });
  }
};

namespace {

template <class Ws>
void Configure(Ws& w, const WsOptions& opt) {
  w.read_message_max(opt.MaxMessage);
  w.set_option(websocket::stream_base::decorator([origin = opt.Origin](websocket::request_type& r) {
    if (!origin.empty()) r.set(beast::http::field::origin, origin);
    r.set(beast::http::field::user_agent, "veltrane");
  }));
}

// Waits for f with ctx; on the end of ctx the connection is closed so f resolves.
// The cancel callback holds the client weakly: it never keeps a client alive, and
// finds nothing to close once the client is gone.
template <class T>
base::Result<T> Await(const base::Ctx& ctx, WsClient::Impl& impl, std::future<T>& f) {
  auto reg = ctx->OnCancel([weak = impl.weak_from_this()] {
    if (auto i = weak.lock()) i->CloseNow();
  });
  f.wait();
  if (ctx->Done()) return base::Fail(ctx->Err());
  return f.get();
}

}  // namespace

base::Result<std::unique_ptr<WsClient>> WsClient::Dial(const base::Ctx& ctx, const WsOptions& opt) {
  auto url = ParseUrl(opt.Url);
  if (!url || (url->Scheme != "ws" && url->Scheme != "wss")) {
    return base::Fail("websocket: bad address " + opt.Url, base::ErrorKind::kInvalid);
  }
  auto impl = std::make_shared<Impl>();
  bool tls = url->Scheme == "wss";
  if (tls) {
    impl->Tls.set_default_verify_paths();
    impl->Tls.set_verify_mode(ssl::verify_peer);
    auto w = std::make_unique<TlsWs>(impl->Ioc, impl->Tls);
    if (!SSL_set_tlsext_host_name(w->next_layer().native_handle(), url->Host.c_str())) {
      return base::Fail("websocket: cannot set the TLS server name");
    }
    w->next_layer().set_verify_callback(ssl::host_name_verification(url->Host));
    Configure(*w, opt);
    impl->Ws = std::move(w);
  } else {
    auto w = std::make_unique<PlainWs>(impl->Ioc);
    Configure(*w, opt);
    impl->Ws = std::move(w);
  }
  impl->Start();

  std::promise<beast::error_code> done;
  auto fut = done.get_future();
  auto hostHeader = url->Host + ":" + url->Port;
  if (url->Host.find(':') != std::string::npos) hostHeader = "[" + url->Host + "]:" + url->Port;
  net::post(impl->Ioc, [impl = impl.get(), url = *url, hostHeader, tls, &done,
                        limit = opt.ConnectTimeout] {
    impl->Resolver.async_resolve(
        url.Host, url.Port, [=, &done](beast::error_code ec, Tcp::resolver::results_type res) {
          if (ec) return done.set_value(ec);
          impl->WithWs([&](auto& w) {
            auto& low = beast::get_lowest_layer(w);
            low.expires_after(limit);
            low.async_connect(res, [=, &w, &done](beast::error_code ec, const Tcp::endpoint&) {
              if (ec) return done.set_value(ec);
              auto handshake = [=, &w, &done] {
                beast::get_lowest_layer(w).expires_never();
                // Beast's suggested client time-outs: a 30 s handshake, no idle limit
                // (the caller pings).
                w.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
                w.async_handshake(hostHeader, url.Target,
                                  [&done](beast::error_code ec) { done.set_value(ec); });
              };
              if constexpr (std::is_same_v<std::decay_t<decltype(w)>, TlsWs>) {
                w.next_layer().async_handshake(ssl::stream_base::client,
                                               [=, &done](beast::error_code ec) {
                                                 if (ec) return done.set_value(ec);
                                                 handshake();
                                               });
              } else {
                (void)tls;
                handshake();
              }
            });
          });
        });
  });
  auto r = Await(ctx, *impl, fut);
  if (!r || *r) {
    impl->Stop();
    if (!r) return base::Fail(r.error());
    return base::Fail("websocket: " + opt.Url.substr(0, opt.Url.find('?')) + ": " + r->message());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
  impl_->Stop();
}

base::Result<std::string> WsClient::Read(const base::Ctx& ctx) {
  if (impl_->Closed) return base::Fail(base::Error("websocket: closed", base::ErrorKind::kClosed));
  std::promise<std::pair<beast::error_code, std::string>> done;
  auto fut = done.get_future();
  net::post(impl_->Ioc, [impl = impl_, &done] {
    impl->ReadBuf.clear();
    impl->WithWs([&](auto& w) {
      w.async_read(impl->ReadBuf, [impl, &done](beast::error_code ec, size_t) {
        std::string msg;
        if (!ec) {
          msg = beast::buffers_to_string(impl->ReadBuf.data());
        } else {
          impl->WithWs([&](auto& w2) { impl->CloseCode = w2.reason().code; });
        }
        done.set_value({ec, std::move(msg)});
      });
    });
  });
  auto r = Await(ctx, *impl_, fut);
  if (!r) return base::Fail(r.error());
  auto& [ec, msg] = *r;
  if (ec == websocket::error::closed) {
    return base::Fail(
        base::Error("websocket: closed with status " + std::to_string(impl_->CloseCode.load()),
                    base::ErrorKind::kClosed));
  }
  if (ec) {
    if (impl_->Closed)
      return base::Fail(base::Error("websocket: closed", base::ErrorKind::kClosed));
    return base::Fail("websocket: " + ec.message());
  }
  return std::move(msg);
}

base::Status WsClient::Write(const base::Ctx& ctx, std::string_view text,
                             std::chrono::milliseconds limit) {
  if (impl_->Closed) return base::Fail(base::Error("websocket: closed", base::ErrorKind::kClosed));
  auto p = std::make_shared<Impl::Pending>();
  p->Text = std::string(text);
  auto fut = p->Done.get_future();
  net::post(impl_->Ioc, [impl = impl_, p] {
    impl->Writes.push_back(p);
    if (impl->Writes.size() == 1) impl->WriteNext();
  });
  auto wctx = base::Context::WithTimeout(ctx, limit);
  auto r = Await(wctx, *impl_, fut);
  wctx->Cancel();
  if (!r) return base::Fail(r.error().Wrap("websocket write"));
  if (*r) return base::Fail("websocket: " + r->message());
  return {};
}

void WsClient::Close() {
  impl_->CloseNow();
}

uint16_t WsClient::CloseCode() const {
  return impl_->CloseCode.load();
}

}  // namespace veltrane::base::http
