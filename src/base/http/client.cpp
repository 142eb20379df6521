#include "base/http/client.h"

#include "base/http/transport.h"

namespace veltrane::base::http {

base::Result<ClientResponse> Fetch(const base::Ctx& ctx, const ClientRequest& req) {
  TransportRequest r{.Method = req.Method,
                     .Url = req.Url,
                     .Headers = req.Headers,
                     .Body = std::nullopt,
                     .Limit = req.Timeout,
                     .HttpsOnly = false,
                     .PathAsIs = false,
                     .WaitForContinue = false};
  if (req.HasBody || req.Method == "POST" || req.Method == "PUT") r.Body = Upload{.Data = req.Body};
  ClientResponse out;
  auto collect = [&](long, std::span<const char> piece) -> base::Result<Next> {
    if (out.Body.size() + piece.size() > req.MaxBody) {
      return base::Fail("http: the answer of " + req.Url + " is too large");
    }
    out.Body.append(piece.data(), piece.size());
    return Next::kMore;
  };
  // A connection of its own for each call: nothing is kept between calls.
  Transport transport("http: " + req.Method + " " + req.Url, 0);
  auto resp = transport.Do(ctx, r, collect);
  if (!resp) return base::Fail(resp.error());
  out.Status = resp->Status;
  return out;
}

}  // namespace veltrane::base::http
