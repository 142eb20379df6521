// Core: what a Client is made of (its settled address, the signing credentials,
// the clock and the transport) and the one way every signed request is made.
//
// Thread-safety: immutable after construction apart from the transport's pool,
// which guards itself; used from many threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/transport.h"
#include "bucket/client.h"
#include "bucket/endpoint.h"
#include "bucket/sigv4.h"

namespace veltrane::bucket {

// Most of a refusal's body that is read to decode its code and message.
inline constexpr size_t kErrorBodyMax = 4096;

// One signed request.
struct Call {
  std::string Method;
  std::string Key;  // empty: the bucket itself
  sigv4::Params Query;
  sigv4::Headers Headers;  // extra headers; names are signed lower-cased
  std::string_view PayloadHash = sigv4::kEmptyPayload;
  std::optional<base::http::Upload> Body;
};

// A call without headers or body.
inline Call MakeCall(std::string method, std::string key, sigv4::Params query = {}) {
  Call c;
  c.Method = std::move(method);
  c.Key = std::move(key);
  c.Query = std::move(query);
  return c;
}

// A successful answer: its status and headers, and the first bytes of its body
// that were kept.
struct Answer {
  base::http::TransportResponse Resp;
  std::string Body;
};

// "storage answered <status> <code>: <message>" (or "storage answered <status>"),
// decoded from a refusal's body; kind kNotFound for 404.
base::Error ServiceError(long status, std::string_view body);

// A header name in canonical capitalisation: "x-amz-meta-root" -> "X-Amz-Meta-Root".
std::string CanonicalName(std::string_view name);

struct Core {
  Core(Settled s, Client::Now clock);

  // The method, address and headers (with Authorization) of a call made at t.
  base::http::TransportRequest Prepare(const Call& call, sigv4::TimePoint t) const;

  // Sends the call. A status from 200 to 299 passes the body to onBody when given,
  // else keeps up to keep bytes of it; any other status reads at most
  // kErrorBodyMax bytes and answers ServiceError. Transport errors are answered
  // unchanged.
  base::Result<Answer> Send(const base::Ctx& ctx, const Call& call,
                            const base::http::BodyHandler* onBody = nullptr, size_t keep = 0);

  const Settled Site;
  const sigv4::Credentials Cred;
  const Client::Now Now;
  base::http::Transport Transport{"storage request"};
};

struct Client::Impl : Core {
  using Core::Core;
};

}  // namespace veltrane::bucket
