// HTTP exchanges on libcurl: the one place where curl handles are set up.
//
// A Transport keeps a pool of idle curl handles, so that a later request reuses
// the connection of an earlier one (or none, for one-off requests). A request body
// is sent from memory or read from a file descriptor at an offset (pread, so several
// parts of one file go up at once); a response body is handed piece by piece to a
// handler that sees the status and decides to go on or stop. Every request ends
// with its context: the transfer is aborted once ctx is done and never outlives
// ctx's deadline. There is no time limit of its own unless the request asks for
// one. Redirects are not followed. The system's CA store and the usual proxy
// variables apply, except to this computer's loopback addresses.
//
// Thread-safety: Do may be called from many threads at once; the pool is guarded
// by mu_, which is never held during a transfer. The handler runs on the calling
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::base::http {

// What a request sends: bytes in memory, or length bytes of a file from offset.
struct Upload {
  std::string_view Data;  // used when fd < 0
  int Fd = -1;
  uint64_t Offset = 0;
  uint64_t Length = 0;

  uint64_t Size() const { return Fd >= 0 ? Length : Data.size(); }
};

struct TransportRequest {
  std::string Method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;  // sent as given, also when empty
  std::optional<Upload> Body;          // with a body the length is sent, also 0
  std::chrono::milliseconds Limit{0};  // a time limit of the request's own; 0: none
  bool HttpsOnly = false;              // else http and https
  bool PathAsIs = false;               // send "/./" and "/../" in the path unchanged
  bool WaitForContinue = true;         // false: the body goes without "Expect: 100-continue"
};

struct TransportResponse {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // lower-case names, in order
  int64_t ContentLength = -1;                                // -1 when the answer gave none

  // The value of the first header of that (lower-case) name, if any.
  const std::string* Header(std::string_view name) const;
};

// What a body handler wants after one piece.
enum class Next { kMore, kEnough };
// Called with the response status and each piece of the body. An error aborts the
// transfer and is answered by Do; kEnough ends it quietly (Do succeeds).
using BodyHandler = std::function<base::Result<Next>(long status, std::span<const char>)>;

class Transport {
 public:
  // Handles kept for reuse by default: enough for a few parallel parts and engines.
  static constexpr size_t kKeepIdle = 8;

  // what names the requests in transport errors ("storage request"); keepIdle
  // handles stay for reuse (0: each request on a connection of its own).
  explicit Transport(std::string what, size_t keepIdle = kKeepIdle);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and answers the status and headers once the body has gone to
  // onBody. A failed transfer answers "<what> failed: <reason>", or ctx's error
  // once ctx is done, or an error of kind kDeadline when the request's own limit
  // passed; a header with a line break is refused (kInvalid) before anything goes.
  base::Result<TransportResponse> Do(const base::Ctx& ctx, const TransportRequest& req,
                                     const BodyHandler& onBody);

 private:
  void* take();
  void give(void* handle);

  const std::string what_;
  const size_t keepIdle_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL*, most recently used last
};

}  // namespace veltrane::base::http
