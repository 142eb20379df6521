// Outgoing HTTP(S) requests with the whole answer in memory: one request per call on
// a Transport (base/http/transport.h) that keeps no connection, with a time limit,
// cancellation through a context, the system's CA store and the usual proxy
// variables (never for this computer's loopback addresses).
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
  std::string Method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool HasBody = false;  // send body (also when empty) instead of no body at all
  std::chrono::milliseconds Timeout{15000};
  size_t MaxBody = 16 << 20;  // a longer answer fails the request
};

struct ClientResponse {
  long Status = 0;
  std::string Body;
};

// Performs the request. A transport failure, a time-out, an answer over max_body
// or the end of ctx is an error; any HTTP status is a response.
base::Result<ClientResponse> Fetch(const base::Ctx& ctx, const ClientRequest& req);

}  // namespace veltrane::base::http
