#include "report/reporter.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "report/crash.h"
#include "report/files.h"
#include "report/scrub.h"

namespace veltrane::report {

namespace {

constexpr size_t kCrashBytes = 32 * 1024;
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr auto kReportLimit = std::chrono::seconds(30);
constexpr auto kExitGrace = std::chrono::seconds(2);
constexpr std::string_view kLogSeparator = "\n\n---- log ----\n";

#if defined(__APPLE__)
constexpr const char* kPlatform = "mac";
constexpr const char* kSystem = "darwin";
#else
constexpr const char* kPlatform = "linux";
constexpr const char* kSystem = "linux";
#endif
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

std::string UtcDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string TrimOrigin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

Reporter::Reporter(Options options)
    : opt_(std::move(options)), ctx_(base::Context::WithCancel(base::Context::Background())) {}

Reporter::~Reporter() {
  // Reports in flight get a moment to arrive: the error that ends the program is
  // often the one that explains it. Then whatever still runs is cancelled.
  std::thread stopper([ctx = ctx_] {
    ctx->Sleep(kExitGrace);
    ctx->Cancel();
  });
  tasks_.Wait();
  ctx_->Cancel();
  stopper.join();
}

std::string Reporter::CrashFile() const {
  return base::JoinPath(opt_.Dir, "crash-" + opt_.Process + ".txt");
}

std::string Reporter::PendingFile() const {
  return base::JoinPath(opt_.Dir, "crash-" + opt_.Process + "-pending.txt");
}

void Reporter::Wait() {
  tasks_.Wait();
}

void Reporter::Error(std::string_view message, std::string_view detail) {
  if (Off(opt_.Dir)) return;
  std::string today = UtcDate(opt_.Now ? opt_.Now() : std::chrono::system_clock::now());
  {
    std::lock_guard lock(mu_);
    if (today != day_) {
      day_ = today;
      count_ = 0;
      sent_.clear();
    }
    if (count_ >= kReportsPerDay || !sent_.emplace(message).second) return;
    count_++;
  }
  tasks_.Go([this, message = std::string(message), detail = std::string(detail)] {
    std::string full = detail;
    full += kLogSeparator;
    full += LogTail(opt_.LogFile);
    (void)post(ctx_, "error", message, full);
  });
}

base::Status Reporter::post(const base::Ctx& parent, std::string_view kind,
                            std::string_view message, std::string_view detail) const {
  std::string origin = TrimOrigin(opt_.Origin ? opt_.Origin() : std::string());
  if (origin.empty()) return base::Fail("no website");
  std::vector<std::string> words = opt_.Hidden ? opt_.Hidden() : std::vector<std::string>{};
  base::OrderedJson body;
  body["app"] = opt_.App;
  body["platform"] = kPlatform;
  body["kind"] = kind;
  body["version"] = opt_.Version;
  body["os"] = std::string(kSystem) + " " + kArch;
  body["process"] = opt_.Process;
  body["message"] = Scrub(message, words);
  body["detail"] = Scrub(detail, words);
  body["installId"] = InstallID(opt_.Dir);

  base::http::ClientRequest req;
  req.Method = "POST";
  req.Url = origin + "/api/app-reports";
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = body.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
  req.HasBody = true;
  req.Timeout = kRequestLimit;
  auto ctx = base::Context::WithTimeout(parent, kReportLimit);
  auto res = opt_.Client ? opt_.Client(ctx, req) : base::http::Fetch(ctx, req);
  if (!res) return base::Fail(res.error());
  if (res->Status >= 500) return base::Fail("HTTP status " + std::to_string(res->Status));
  return base::Ok();
}

base::Status Reporter::CatchCrashes() {
  std::string crash = CrashFile(), pending = PendingFile();
  if (auto last = base::ReadFile(crash); last && !last->empty()) {
    std::string text = last->substr(0, kCrashBytes);
    text += kLogSeparator;
    text += LogTail(opt_.LogFile);
    (void)base::WriteFileAtomic(pending, text, 0600);
  }
  std::string identity = opt_.App + " " + opt_.Version;
  if (std::string id = BuildID(); !id.empty()) identity += " (build " + id + ")";
  identity += std::string(", ") + kSystem + " " + kArch;
  auto caught = CatchFatalSignals(crash, identity);
  if (::access(pending.c_str(), F_OK) == 0) tasks_.Go([this] { sendPending(); });
  return caught;
}

void Reporter::sendPending() {
  std::string path = PendingFile();
  auto text = base::ReadFile(path);
  if (!text) return;
  std::string message = text->substr(0, text->find('\n'));
  for (int attempt = 1; attempt <= kCrashAttempts; attempt++) {
    if (Off(opt_.Dir) || post(ctx_, "crash", message, *text)) {
      ::unlink(path.c_str());
      return;
    }
    if (attempt == kCrashAttempts || !ctx_->Sleep(opt_.RetryPause * attempt)) return;
  }
}

}  // namespace veltrane::report
