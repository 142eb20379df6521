#include "cmd/veltrane-origin/pages.h"

#include <string>

#include "cmd/veltrane-origin/rooms.h"

namespace veltrane::origin {

namespace {

using base::http::Response;

const VisitorFile* Find(std::string_view name) {
  for (const auto& f : VisitorFiles()) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

Response Serve(const VisitorFile& f) {
  Response r;
  r.ContentType = std::string(f.Type);
  r.Body = std::string(f.Bytes);
  // Small files that change with the origin: always revalidated, never stale.
  r.Headers.emplace_back("Cache-Control", "no-cache");
  r.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The address holds the room code, which admits to the room: never sent on.
  r.Headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

// The code of a room page ("CODE" or "s/CODE", an optional trailing "/"), or "".
std::string_view PageCode(std::string_view rest) {
  if (rest.starts_with("s/")) rest.remove_prefix(2);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  return CheckRoomCode(rest) ? rest : std::string_view();
}

}  // namespace

std::string VisitorCsp(bool loopback) {
  return std::string(
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
             "connect-src 'self' https:") +
         (loopback ? " http://127.0.0.1:* http://localhost:*" : "") +
         "; worker-src 'self'; frame-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

Response VisitorResponse(std::string_view method, std::string_view path, bool loopback) {
  if (method != "GET") {
    Response r = Response::Text(405, "method not allowed\n");
    r.Headers.emplace_back("Allow", "GET");
    return r;
  }
  std::string_view rest =
      path.size() > kVisitorPrefix.size() ? path.substr(kVisitorPrefix.size()) : std::string_view();
  const VisitorFile* f = nullptr;
  bool page = false;
  if (rest == "sw.js") {
    f = Find("sw.js");
  } else if (rest.starts_with("assets/")) {
    rest.remove_prefix(7);
    // The page and the worker have addresses of their own.
    if (rest != "index.html" && rest != "sw.js") f = Find(rest);
  } else if (!PageCode(rest).empty()) {
    f = Find("index.html");
    page = true;
  }
  if (!f) return Response::Text(404, "not found\n");
  Response r = Serve(*f);
  if (page) {
    r.Headers.emplace_back("Content-Security-Policy", VisitorCsp(loopback));
    r.Headers.emplace_back("Cross-Origin-Opener-Policy", "same-origin");
  }
  return r;
}

}  // namespace veltrane::origin
