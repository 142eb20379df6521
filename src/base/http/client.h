// Outgoing HTTP(S) requests on libcurl: one request at a time per call, with a
// time limit, cancellation through a context, the system's CA store and the
// usual proxy variables.
//
// Thread-safety: Fetch may be called from any thread, several at a time (each
// call uses its own curl handle).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::base::http {

struct ClientRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;  // send body (also when empty) instead of no body at all
  std::chrono::milliseconds timeout{15000};
  size_t max_body = 16 << 20;  // a longer answer fails the request
};

struct ClientResponse {
  long status = 0;
  std::string body;
};

// Performs the request. A transport failure, a time-out, an answer over max_body
// or the end of ctx is an error; any HTTP status is a response.
base::Result<ClientResponse> Fetch(const base::Ctx& ctx, const ClientRequest& req);

}  // namespace veltrane::base::http
