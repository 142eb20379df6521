// WebSocket client (ws and wss) on Boost.Beast.
//
// A connection runs its I/O on a thread of its own; the blocking calls below wait
// for it. One Read at a time (the reader is one task); Write may be called from
// any thread and writes go out one after another, whole. Close is safe from any
// thread at any time and makes a waiting Read or Write return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::base::http {

struct WsOptions {
  std::string Url;     // ws://host[:port]/path?query or wss://...
  std::string Origin;  // sent as the Origin header when not empty
  size_t MaxMessage = 1 << 20;
  std::chrono::milliseconds ConnectTimeout{15000};
};

class WsClient {
 public:
  // Connects and completes the handshake, within the time limit and ctx.
  static base::Result<std::unique_ptr<WsClient>> Dial(const base::Ctx& ctx, const WsOptions& opt);
  ~WsClient();  // closes

  // The next message (text or binary). When the peer closed the connection the
  // error is of kind kClosed and CloseCode() holds its status code.
  base::Result<std::string> Read(const base::Ctx& ctx);
  // Sends one text message; fails when it is not written within the limit or ctx
  // ends (the connection is then closed: a stuck write leaves it unusable).
  base::Status Write(const base::Ctx& ctx, std::string_view text, std::chrono::milliseconds limit);
  // Closes the connection at once, without the closing handshake.
  void Close();
  // The status code of the peer's close frame; 0 when none came.
  uint16_t CloseCode() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrane::base::http
