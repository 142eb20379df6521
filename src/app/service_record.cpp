#include "app/service_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/datadir.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"

namespace veltrane::app {

namespace {

constexpr const char* kStoppedFile = "stopped";
constexpr const char* kServiceFile = "service.json";
constexpr std::string_view kLocalPrefix = "http://127.0.0.1:";

base::Result<ServiceInfo> ReadInfo(const std::string& dir) {
  auto text = base::ReadFile(base::JoinPath(dir, kServiceFile));
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJson(*text);
  ServiceInfo info;
  if (!j || !j->is_object() || !base::ReadField(*j, "url", info.URL) ||
      !base::ReadField(*j, "pid", info.PID) || !base::ReadField(*j, "version", info.Version)) {
    return base::Fail("unreadable service.json", base::ErrorKind::kInvalid);
  }
  return info;
}

}  // namespace

void MarkStopped(const std::string& dir) {
  (void)MakeDataDir(dir);
  (void)base::WriteFileAtomic(base::JoinPath(dir, kStoppedFile),
                              "ended from the notification icon\n", 0600);
}

void ClearStopped(const std::string& dir) {
  ::unlink(base::JoinPath(dir, kStoppedFile).c_str());
}

bool Stopped(const std::string& dir) {
  struct stat st {};
  return ::stat(base::JoinPath(dir, kStoppedFile).c_str(), &st) == 0;
}

std::string EncodeServiceInfo(const ServiceInfo& info) {
  return "{\"url\":" + base::JsonQuote(info.URL) + ",\"pid\":" + std::to_string(info.PID) +
         ",\"version\":" + base::JsonQuote(info.Version) + "}";
}

base::Status PublishService(const std::string& dir, const ServiceInfo& info) {
  return base::WriteFileAtomic(base::JoinPath(dir, kServiceFile), EncodeServiceInfo(info), 0600);
}

void WithdrawService(const std::string& dir) {
  ::unlink(base::JoinPath(dir, kServiceFile).c_str());
}

bool ServiceNames(const std::string& dir, int64_t pid) {
  // The parsed number, not a text search: "pid":12 must not match 123.
  auto info = ReadInfo(dir);
  return info && info->PID == pid;
}

namespace {

// One call of the running program's settings API: a POST with an empty JSON body,
// or a GET; answers the body of a 200.
base::Result<std::string> Call(const std::string& url, bool post) {
  base::http::ClientRequest req;
  req.Url = url;
  if (post) {
    req.Method = "POST";
    req.Headers = {{"Content-Type", "application/json"}};
    req.HasBody = true;
  }
  req.Timeout = std::chrono::seconds(5);
  auto res = base::http::Fetch(base::Context::Background(), req);
  if (!res) return base::Fail(res.error());
  if (res->Status != 200) {
    return base::Fail("the background program answered " + std::to_string(res->Status));
  }
  return std::move(res->Body);
}

}  // namespace

void Remote::Quit() const {
  (void)Call(info_.URL + "api/quit", true);
}

base::Status Remote::Refresh() const {
  auto body = Call(info_.URL + "api/state", false);
  if (!body) return base::Fail(body.error());
  // A stale record's port may now belong to another program that answers 200.
  auto j = base::ParseJson(*body);
  if (!j || !j->is_object() || !j->contains("state") || j->value("product", "") != "Veltrane") {
    return base::Fail("the program at the recorded address is not Veltrane",
                      base::ErrorKind::kInvalid);
  }
  return base::Ok();
}

base::Result<std::string> Remote::PageURL() const {
  auto body = Call(info_.URL + "api/open", true);
  if (!body) return base::Fail(body.error());
  auto j = base::ParseJson(*body);
  std::string url;
  if (!j || !j->is_object() || !base::ReadField(*j, "url", url) || !url.starts_with(kLocalPrefix)) {
    return base::Fail("the background program gave no page address", base::ErrorKind::kInvalid);
  }
  return url;
}

base::Result<Remote> Connect(const std::string& dir) {
  auto info = ReadInfo(dir);
  if (!info) return base::Fail(info.error());
  if (info->URL.size() <= 16 || !info->URL.starts_with(kLocalPrefix)) {
    return base::Fail("unreadable service.json", base::ErrorKind::kInvalid);
  }
  Remote r(std::move(*info));
  if (auto st = r.Refresh(); !st) return base::Fail(st.error());
  return r;
}

}  // namespace veltrane::app
