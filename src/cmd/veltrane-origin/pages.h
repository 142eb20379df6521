// The visitor pages: the web page through which a browser joins a room
// ("/veltrane/" + room code) or a share link ("/veltrane/s/" + share room code),
// its scripts and style ("/veltrane/assets/..."), and its service worker
// ("/veltrane/sw.js", whose scope is "/veltrane/"). The files are those under
// web/visitor/ at build time, compiled into the origin. Pure; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/http/server.h"

namespace veltrane::origin {

inline constexpr std::string_view kVisitorPrefix = "/veltrane/";

// One embedded file: its name below web/visitor/, its content type and its bytes.
struct VisitorFile {
  std::string_view Name;
  std::string_view Type;
  std::string_view Bytes;
};

// Every embedded file (generated at build time).
std::span<const VisitorFile> VisitorFiles();

// The page's own Content-Security-Policy: scripts, styles, workers and frames of
// this origin only; nothing inline. Connections go to this origin and to storage
// buckets, which the page reaches directly (read links, mailbox uploads): https.
// An origin that itself runs on this machine (tests, the quick start) also lets the
// page reach plain-http buckets on it (browsers take no IPv6 literal in a source
// list, so "[::1]" cannot be named); a public origin never points pages at the
// visitor's own machine.
std::string VisitorCsp(bool loopback);

// The answer for a path that starts with kVisitorPrefix (or is "/veltrane"): the
// page for a well-formed room or share code, an embedded file, or 404. Other
// methods than GET get 405. loopback: the origin runs on this machine.
base::http::Response VisitorResponse(std::string_view method, std::string_view path, bool loopback);

}  // namespace veltrane::origin
