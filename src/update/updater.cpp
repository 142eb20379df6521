#include "update/updater.h"

#include <cstdio>
#include <utility>

#include "base/file.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/percent.h"
#include "update/download.h"
#include "update/trial.h"
#include "update/version.h"

namespace veltrane::update {

std::string_view StateName(UpdateState state) {
  switch (state) {
    case UpdateState::kNone:
      return "";
    case UpdateState::kDownloading:
      return "downloading";
    case UpdateState::kReady:
      return "ready";
    case UpdateState::kCurrent:
      return "current";
    case UpdateState::kFailed:
      return "failed";
  }
  return "";
}

base::Result<bool> CheckOrigin(std::string_view origin) {
  auto url = base::http::ParseUrl(origin);
  if (url && url->Scheme == "https") return false;
  if (url && url->Scheme == "http" &&
      (url->Host == "127.0.0.1" || url->Host == "::1" || url->Host == "localhost")) {
    return true;
  }
  return base::Fail("updates come only from an https origin, not from " + std::string(origin));
}

Updater::Updater(Options options) : o_(std::move(options)) {}

UpdateReport Updater::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Updater::report(std::string latest, UpdateState state, std::string error) {
  std::lock_guard lock(mu_);
  status_ = UpdateReport{base::NowMillis(), std::move(latest), state, std::move(error)};
}

base::Result<bool> Updater::Check(const base::Ctx& ctx) {
  {
    std::lock_guard lock(mu_);
    if (busy_) return base::Fail("an update check is already running");
    busy_ = true;
  }
  auto out = checkOnce(ctx);
  std::lock_guard lock(mu_);
  busy_ = false;
  return out;
}

base::Result<bool> Updater::checkOnce(const base::Ctx& ctx) {
  std::string origin = o_.Origin ? o_.Origin() : std::string();
  while (origin.ends_with('/')) origin.pop_back();
  auto failed = [&](const std::string& latest, const base::Error& err) {
    report(latest, UpdateState::kFailed, err.Text());
    return base::Fail(err);
  };
  auto plain = CheckOrigin(origin);
  auto manifest = plain ? fetchManifest(ctx, origin) : base::Fail(plain.error());
  if (!manifest) return failed(Status().Latest, manifest.error());
  const std::string& version = manifest->Version;
  if (!Newer(version, o_.Current)) {
    report(version, UpdateState::kCurrent);
    return false;
  }
  // A version that was swapped in before and never answered is not tried again;
  // a swap whose new executable has not answered yet is not replaced.
  if (RefusedVersion(o_.Exe) == version) {
    return failed(version, base::Error("version " + version + " did not start on this computer"));
  }
  if (PendingTrial(o_.Exe)) {
    return failed(version, base::Error("the last update has not started yet"));
  }
  report(version, UpdateState::kDownloading);
  if (auto st = install(ctx, origin, *plain, *manifest); !st) return failed(version, st.error());
  report(version, UpdateState::kReady);
  if (o_.Installed) o_.Installed(version);
  return true;
}

base::Result<Manifest> Updater::fetchManifest(const base::Ctx& ctx, const std::string& origin) {
  std::string name = o_.ManifestName.empty() ? ManifestFor() : o_.ManifestName;
  base::http::ClientRequest req;
  req.Url = origin + "/downloads/" + name;
  req.Headers = {{"Cache-Control", "no-cache"}};
  req.Timeout = o_.Timeout;
  req.MaxBody = kMaxManifestBytes;
  auto res = base::http::Fetch(ctx, req);
  if (!res) return base::Fail(res.error());
  if (res->Status != 200) {
    return base::Fail("the version list answered " + std::to_string(res->Status));
  }
  auto m = DecodeManifest(res->Body);
  if (!m) return base::Fail(m.error());
  if (auto st = VerifyManifest(*m, name, o_.PublicKey); !st) return base::Fail(st.error());
  return m;
}

base::Status Updater::install(const base::Ctx& ctx, const std::string& origin, bool allowHttp,
                              const Manifest& m) {
  const std::string fresh = o_.Exe + ".new";
  DownloadRequest req;
  req.URL = origin + "/downloads/" + base::PercentEncode(m.File);
  req.Target = fresh;
  req.Size = m.Size;
  req.Sha256 = m.Sha256;
  req.Timeout = o_.Timeout;
  req.AllowHTTP = allowHttp;
  if (auto st = Download(ctx, req); !st) {
    std::remove(fresh.c_str());
    return st;
  }
  auto aside = Replace(o_.Exe, fresh, o_.Files);
  if (!aside) {
    std::remove(fresh.c_str());
    return base::Fail(aside.error());
  }
  // The trial keeps the previous executable until the new one answers; without its
  // marker the swap is undone.
  if (auto st = BeginTrial(o_.Exe, Trial{m.Version, o_.Current, *aside}); !st) {
    if (!aside->empty()) o_.Files.Rename(*aside, o_.Exe);
    return st;
  }
  return base::Ok();
}

void Updater::Run(const base::Ctx& ctx, std::chrono::milliseconds interval,
                  std::chrono::milliseconds first) {
  if (!ctx->Sleep(first)) return;
  for (;;) {
    (void)Check(ctx);
    if (!ctx->Sleep(interval)) return;
  }
}

std::string FailureText(std::string_view error) {
  // By the start of the text each failure above (and in download, manifest, files and
  // the HTTP client) begins with; the first that fits counts.
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"an update check is already running", "已經在檢查更新，請稍後再試"},
      {"updates come only from an https origin", "更新只能來自 HTTPS 網站"},
      {"the version list answered", "更新伺服器沒有提供版本清單"},
      {"the version list is not signed", "版本清單的簽章不正確，沒有安裝"},
      {"no publisher key", "這個版本無法驗證更新"},
      {"the version list", "無法讀取版本清單"},
      {"json:", "無法讀取版本清單"},
      {"the download is ", "下載的檔案不完整，沒有安裝"},
      {"the download does not match", "下載的檔案已損毀，沒有安裝"},
      {"the download took too long", "下載新版本的時間太久，請稍後再試"},
      {"the download", "無法下載新版本"},
      {"sha256:", "無法檢查下載的檔案"},
      {"version ", "新版本無法在這台電腦上啟動，繼續使用目前的版本"},
      {"the last update has not started yet", "上一次的更新還沒有完成"},
      {"http: the answer of", "更新伺服器的回應不正確"},
      {"http:", "連不到更新伺服器，請檢查網路"},
      {"context", "程式正在結束，沒有檢查更新"},
  };
  for (const auto& [start, text] : kTexts) {
    if (error.starts_with(start)) return std::string(text);
  }
  return "更新時發生錯誤";
}

}  // namespace veltrane::update
