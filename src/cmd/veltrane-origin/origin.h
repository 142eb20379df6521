// The origin's endpoints: room sockets, ICE servers, relay credentials, downloads and
// error reports, behind one HTTP server.
//
// Thread-safe: Handle and Upgrade run on the server's threads at once; the rooms,
// the quotas and the report file guard themselves, the rest is read-only after
// Make (the own URL has a mutex of its own). One task of its own closes members that
// stayed alone in their rooms; the destructor stops and joins it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/task.h"
#include "cmd/veltrane-origin/files.h"
#include "cmd/veltrane-origin/metrics.h"
#include "cmd/veltrane-origin/options.h"
#include "cmd/veltrane-origin/quota.h"
#include "cmd/veltrane-origin/relay.h"
#include "cmd/veltrane-origin/rooms.h"

namespace veltrane::origin {

// Messages per second that one room socket may send on average, and in a burst
// (a newcomer in a full room sends an offer and a few candidates to each member).
inline constexpr double kMessageRate = 50;
inline constexpr double kMessageBurst = 200;
// Bytes that one room socket may send in a burst: the largest message and as much again.
inline constexpr double kMessageByteBurst = 2.0 * kMaxMessage;
// Bytes queued for one member that does not read before it is dropped: the largest
// message and as much again, so that a reading member never comes near it.
inline constexpr size_t kMaxQueuedPerSocket = 2 * kMaxMessage;

class Origin {
 public:
  // Reads the relay secret, opens the downloads directory and the reports file.
  static base::Result<std::unique_ptr<Origin>> Make(const Options& options, base::Logger logger);
  ~Origin();

  // The server's own URL ("http://127.0.0.1:8080", or --public-url): the accepted
  // Origin of room sockets when no --allowed-origin was given, and whether the
  // visitor page may reach plain http on this machine.
  void SetOwnUrl(const std::string& url);

  // The public listener's requests; "/healthz" is answered here, "/metrics" is not.
  base::http::Response Handle(const base::http::Request& req);
  base::http::Upgrade Upgrade(const base::http::Request& req);

  // The metrics listener's requests: "/metrics" with the public server's stats, and
  // "/healthz".
  base::http::Response HandleMetrics(const base::http::Request& req,
                                     const base::http::ServerStats& server);

 private:
  Origin(const Options& options, base::Logger logger);

  base::http::Response ice(const base::http::Request& req);
  base::http::Response relay(const base::http::Request& req);
  base::http::Response download(const base::http::Request& req);
  base::http::Response report(const base::http::Request& req);
  bool originAllowed(const base::http::Request& req);
  // True, and logged, when the request comes from a page of another site. The relay
  // and report endpoints refuse those before counting: every browser sends an Origin
  // with a POST, "simple" ones without preflight included, so a foreign page cannot
  // spend the allowances of the network it is opened in. Programs send no Origin.
  bool foreign(const base::http::Request& req);
  void closeAloneMembers();

  Options opt_;
  base::Logger log_;
  Counters counters_;
  std::string secret_;
  DailyQuota quota_;
  ReportQuota reportQuota_;
  Rooms rooms_;
  std::optional<Downloads> downloads_;
  std::unique_ptr<ReportFile> reports_;
  std::mutex mu_;
  std::string ownUrl_;  // guarded by mu_
  base::Ctx ctx_ = base::Context::WithCancel(base::Context::Background());
  base::TaskGroup tasks_;  // last: joined before the members its task uses go
};

}  // namespace veltrane::origin
