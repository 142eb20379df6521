// Test support: a small blocking HTTP and WebSocket client on Beast, and the real
// veltrane-origin process on 127.0.0.1 with a port the system picked.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/process.h"

namespace veltrane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = boost::asio::ip::tcp;

// Reads give up after this long, so that a missing answer fails the test instead of hanging.
inline void SetReadTimeout(Tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct HttpReply {
  unsigned Status = 0;  // 0: no answer
  std::string Body;
  std::string ContentType;
  std::string ContentLength;
  std::vector<std::pair<std::string, std::string>> Headers;  // all of them, in order

  // A header's value ("" when absent).
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
    }
    return "";
  }
};

// Connects s to the origin on 127.0.0.1 from the local address source (any of 127/8:
// each counts as a client network of its own).
inline void ConnectFrom(Tcp::socket& s, uint16_t port, const std::string& source) {
  if (!s.is_open()) s.open(Tcp::v4());
  s.bind(Tcp::endpoint(net::ip::make_address(source), 0));
  s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// headers are set last, over the Host and Content-Type set here.
inline HttpReply HttpDo(uint16_t port, bhttp::verb method, const std::string& target,
                        const std::string& body = "", const std::string& source = "127.0.0.1",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpReply out;
  try {
    net::io_context ioc;
    Tcp::socket s(ioc);
    ConnectFrom(s, port, source);
    SetReadTimeout(s, 10);
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (!body.empty()) req.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 << 20);
    bhttp::read(s, buf, p);
    auto& res = p.get();
    out.Status = res.result_int();
    out.Body = res.body();
    out.ContentType = std::string(res[bhttp::field::content_type]);
    out.ContentLength = std::string(res[bhttp::field::content_length]);
    for (const auto& f : res) out.Headers.emplace_back(f.name_string(), f.value());
  } catch (const std::exception&) {
  }
  return out;
}

// Sends raw bytes and returns the status of the answer (0 when none came).
inline unsigned RawStatus(uint16_t port, const std::string& bytes,
                          const std::string& source = "127.0.0.1") {
  try {
    net::io_context ioc;
    Tcp::socket s(ioc);
    ConnectFrom(s, port, source);
    SetReadTimeout(s, 10);
    net::write(s, net::buffer(bytes));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    bhttp::read(s, buf, p);
    return p.get().result_int();
  } catch (const std::exception&) {
    return 0;
  }
}

// GET over TLS without checking the certificate (tests use a self-signed one). When
// tls12_ciphers is given, the client offers only TLS 1.2 with those suites.
inline HttpReply HttpsGet(uint16_t port, const std::string& target,
                          const std::string& tls12Ciphers = "") {
  HttpReply out;
  try {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    if (!tls12Ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      if (SSL_CTX_set_cipher_list(ctx.native_handle(), tls12Ciphers.c_str()) != 1) return out;
    }
    beast::ssl_stream<Tcp::socket> s(ioc, ctx);
    s.next_layer().connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    SetReadTimeout(s.next_layer(), 10);
    s.handshake(net::ssl::stream_base::client);
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    out.Status = res.result_int();
    out.Body = res.body();
  } catch (const std::exception&) {
  }
  return out;
}

// Opens a room socket over TLS and returns its first message ("" on failure).
inline std::string WssFirstMessage(uint16_t port, const std::string& target) {
  try {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    websocket::stream<beast::ssl_stream<Tcp::socket>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    SetReadTimeout(beast::get_lowest_layer(ws), 10);
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  } catch (const std::exception&) {
    return "";
  }
}

class WsClient {
 public:
  // Opens target on the port from the local address source; origin is sent as the
  // Origin header unless empty.
  bool Connect(uint16_t port, const std::string& target, const std::string& origin = "",
               const std::string& source = "127.0.0.1") {
    try {
      ConnectFrom(ws_.next_layer(), port, source);
      SetReadTimeout(ws_.next_layer(), 10);
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
        if (!origin.empty()) r.set(bhttp::field::origin, origin);
      }));
      ws_.read_message_max(4 << 20);
      ws_.handshake("127.0.0.1:" + std::to_string(port), target);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Before Connect: a receive buffer as small as the system allows, so that what the
  // client does not read stays queued at the sender instead of in the kernel.
  void ShrinkReceiveBuffer() {
    auto& s = ws_.next_layer();
    if (!s.is_open()) s.open(Tcp::v4());
    int size = 1;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  bool Send(const std::string& text) {
    try {
      ws_.text(true);
      ws_.write(net::buffer(text));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool Send(const char* text) { return Send(std::string(text)); }
  bool Send(const base::Json& j) { return Send(j.dump()); }

  // The next message; nullopt when the connection closed or failed (see close_code).
  std::optional<std::string> Read() {
    try {
      beast::flat_buffer buf;
      ws_.read(buf);
      return beast::buffers_to_string(buf.data());
    } catch (const std::exception&) {
      closeCode_ = ws_.reason().code;
      return std::nullopt;
    }
  }

  // The next message parsed as JSON (null when none came or it is not JSON).
  base::Json ReadJson() {
    auto m = Read();
    if (!m) return nullptr;
    auto j = base::ParseJson(*m);
    return j ? *j : base::Json(nullptr);
  }

  // The close code after Read gave nullopt (0 when the connection just broke).
  uint16_t CloseCode() const { return closeCode_; }

  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  net::io_context ioc_;
  websocket::stream<Tcp::socket> ws_{ioc_};
  uint16_t closeCode_ = 0;
};

// The real origin on 127.0.0.1:0; its output (the "listening on" line and the log)
// goes to a file in dir.
class OriginProcess {
 public:
  OriginProcess(const std::string& dir, std::vector<std::string> args) : out_(dir + "/origin.out") {
    std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(BuildDir() + "/veltrane-origin", all,
                                     std::map<std::string, std::string>{}, out_);
    using namespace std::chrono_literals;
    Eventually(
        [&] {
          std::string o = Output();
          auto at = o.find("listening on ");
          auto nl = at == std::string::npos ? std::string::npos : o.find('\n', at);
          if (nl == std::string::npos) return false;
          url_ = o.substr(at + 13, nl - at - 13);
          port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
          return true;
        },
        10s);
  }

  std::string Output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  uint16_t Port() const { return port_; }
  const std::string& Url() const { return url_; }
  Child& Process() { return *child_; }

 private:
  std::string out_;
  std::unique_ptr<Child> child_;
  std::string url_;
  uint16_t port_ = 0;
};

}  // namespace veltrane::testing
