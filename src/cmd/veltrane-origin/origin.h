// The origin's endpoints: room sockets, ICE servers, relay credentials, downloads and
// error reports, behind one HTTP server.
//
// Thread-safe: Handle and Upgrade run on the server's threads at once; the rooms,
// the relay quota and the report file guard themselves, the rest is read-only after
// Make (the own URL has a mutex of its own).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "cmd/veltrane-origin/files.h"
#include "cmd/veltrane-origin/options.h"
#include "cmd/veltrane-origin/relay.h"
#include "cmd/veltrane-origin/rooms.h"

namespace veltrane::origin {

// Messages per second that one room socket may send on average, and in a burst
// (a newcomer in a full room sends an offer and a few candidates to each member).
inline constexpr double kMessageRate = 50;
inline constexpr double kMessageBurst = 200;

class Origin {
 public:
  // Reads the relay secret, opens the downloads directory and the reports file.
  static base::Result<std::unique_ptr<Origin>> Make(const Options& options, base::Logger logger);

  // The server's own URL ("http://127.0.0.1:8080"): the accepted Origin of room
  // sockets when no --allowed-origin was given.
  void SetOwnUrl(const std::string& url);

  base::http::Response Handle(const base::http::Request& req);
  base::http::Upgrade Upgrade(const base::http::Request& req);

 private:
  Origin(const Options& options, base::Logger logger);

  base::http::Response Ice(const base::http::Request& req);
  base::http::Response Relay(const base::http::Request& req);
  base::http::Response Download(const base::http::Request& req);
  base::http::Response Report(const base::http::Request& req);
  bool OriginAllowed(const base::http::Request& req);

  Options opt_;
  base::Logger log_;
  std::string secret_;
  RelayQuota quota_;
  Rooms rooms_;
  std::optional<Downloads> downloads_;
  std::unique_ptr<ReportFile> reports_;
  std::mutex mu_;
  std::string own_url_;  // guarded by mu_
};

}  // namespace veltrane::origin
