// HTTP requests as a client sends them to our servers: read by the parser with the
// limits the server sets, then taken apart as the origin's handlers do (path and
// query, percent-decoding, a room socket's code, name and key, a download's name,
// an error report's body, the visitor pages). The parts must add up to the target,
// a download must never be a file outside its directory, and a stored report line
// must be one line of a JSON object of strings that reads back as itself.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/percent.h"
#include "check.h"
#include "cmd/veltrane-origin/files.h"
#include "cmd/veltrane-origin/pages.h"
#include "cmd/veltrane-origin/rooms.h"

namespace {

using namespace veltrane;
namespace bhttp = boost::beast::http;

constexpr std::string_view kRoomPrefix = "/api/trelm/rooms/";
constexpr std::string_view kRoomSuffix = "/socket";
constexpr std::string_view kDownloads = "/downloads/";
constexpr std::string_view kServed = "veltrane-0.8.0-linux-amd64";

// A downloads directory with one file, and a file beside it that must stay out of
// reach; in a temporary directory of this process, removed at exit.
std::string fuzzDir;
std::optional<origin::Downloads> fuzzDownloads;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(fuzzDir, ec);
}

std::optional<base::http::Request> Parse(std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> p;
  p.body_limit(base::http::ServerOptions{}.MaxBody);
  p.header_limit(base::http::kMaxRequestHead);
  p.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  // Every call is offered all that is left, so "need more" means the input has run
  // out: the parser may not be offered the same bytes again without new ones (the
  // server's reads always bring more).
  while (used < bytes.size() && !p.is_done()) {
    size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return std::nullopt;
    if (n == 0) break;
  }
  // The client closed the connection: a body that runs to the end is complete (a
  // connection closed before any byte is no request at all).
  if (!p.is_done()) {
    if (!p.got_some()) return std::nullopt;
    p.put_eof(ec);
    if (ec || !p.is_done()) return std::nullopt;
  }
  return base::http::Request{p.release(), "192.0.2.1"};
}

void Join(const base::http::Request& req, std::string_view path) {
  if (!path.starts_with(kRoomPrefix) || !path.ends_with(kRoomSuffix) ||
      path.size() < kRoomPrefix.size() + kRoomSuffix.size()) {
    return;
  }
  auto code = base::http::PercentDecode(
      path.substr(kRoomPrefix.size(), path.size() - kRoomPrefix.size() - kRoomSuffix.size()));
  auto name = base::http::QueryValue(req.Query(), "name");
  auto key = base::http::QueryValue(req.Query(), "key");
  if (!code || !origin::CheckRoomCode(*code) || !name || !origin::CheckName(*name) || !key ||
      !origin::CheckKey(*key)) {
    return;
  }
  // What a member joins with, as its own client would have asked for it.
  FUZZ_CHECK(base::http::PercentDecode(base::PercentEncode(*code)) == *code);
  std::string query = "name=" + base::PercentEncode(*name) + "&key=" + base::PercentEncode(*key);
  FUZZ_CHECK(base::http::QueryValue(query, "name") == *name);
  FUZZ_CHECK(base::http::QueryValue(query, "key") == *key);
}

void Download(std::string_view path) {
  if (!path.starts_with(kDownloads)) return;
  auto name = base::http::PercentDecode(path.substr(kDownloads.size()));
  if (!name) return;
  auto file = fuzzDownloads->OpenFile(*name);
  FUZZ_CHECK(file.has_value() == (*name == kServed));
}

void Report(const base::http::Request& req) {
  auto line = origin::ReportLine(req.Msg.body());
  if (!line) return;
  FUZZ_CHECK(line->find('\n') == std::string::npos);
  auto doc = base::ParseJson(*line);
  FUZZ_CHECK(doc && doc->is_object());
  for (const auto& item : doc->items()) FUZZ_CHECK(item.value().is_string());
  auto again = origin::ReportLine(*line);
  FUZZ_CHECK(again && *again == *line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltrane-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  fuzzDir = tmpl;
  std::atexit(RemoveDir);
  const std::string served = base::JoinPath(fuzzDir, "downloads");
  FUZZ_CHECK(::mkdir(served.c_str(), 0700) == 0);
  FUZZ_CHECK(base::WriteFileAtomic(base::JoinPath(served, std::string(kServed)), "build", 0600));
  FUZZ_CHECK(base::WriteFileAtomic(base::JoinPath(fuzzDir, "secret"), "key", 0600));
  auto d = origin::Downloads::Open(served);
  FUZZ_CHECK(d.has_value());
  fuzzDownloads.emplace(std::move(*d));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto req = Parse(fuzz::Text(data, size));
  if (!req) return 0;
  std::string_view target = req->Target(), path = req->Path(), query = req->Query();
  FUZZ_CHECK(target.starts_with(path));
  FUZZ_CHECK(path.find('?') == std::string_view::npos);
  if (path.size() == target.size()) {
    FUZZ_CHECK(query.empty());
  } else {
    FUZZ_CHECK(target[path.size()] == '?' && target.substr(path.size() + 1) == query);
  }
  FUZZ_CHECK(req->Msg.body().size() <= base::http::ServerOptions{}.MaxBody);
  (void)req->Header("Host");
  (void)req->Msg.keep_alive();

  if (auto decoded = base::http::PercentDecode(path)) {
    FUZZ_CHECK(base::http::PercentDecode(base::PercentEncode(*decoded, true)) == *decoded);
  }
  if (boost::beast::websocket::is_upgrade(req->Msg)) Join(*req, path);
  Download(path);
  if (req->Method() == "POST" && path == "/api/app-reports") Report(*req);
  if (path.starts_with(origin::kVisitorPrefix)) {
    auto r = origin::VisitorResponse(req->Method(), path, false);
    FUZZ_CHECK(r.Status == 200 || r.Status == 404 || r.Status == 405);
    if (r.Status == 200) FUZZ_CHECK(!r.Body.empty() && !r.ContentType.empty());
  }
  return 0;
}
