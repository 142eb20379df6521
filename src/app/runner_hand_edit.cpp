// The Runner and config.json edited by hand while the program runs: noticed by the
// file's stamp, taken in as a change when it can be used, else refused and kept.
#include <chrono>
#include <utility>

#include "app/runner.h"
#include "base/file.h"

namespace veltrane::app {

namespace {

constexpr auto kConfigCheckEvery = std::chrono::seconds(2);

}  // namespace

bool Runner::diskIsOursLocked() {
  ConfigStamp now = StampConfig(dir_);
  if (now == diskStamp_) return true;
  auto text = base::ReadFile(base::JoinPath(dir_, "config.json"));
  // A file removed by hand holds nothing to keep: the next save writes it again.
  bool gone = !text && text.error().Is(base::ErrorKind::kNotFound);
  if (!gone && !(text && *text == diskText_)) return false;
  diskStamp_ = now;  // touched, or written again as it was
  if (gone) diskText_.clear();
  return true;
}

void Runner::noteSavedLocked(const Config& c) {
  diskStamp_ = StampConfig(dir_);
  diskText_ = EncodeConfig(c);
}

base::Status Runner::takeHandEdit() {
  {
    // A move saves the folders' new paths as it goes: an edit waits until it is done.
    base::MutexLock lock(mu_);
    if (moving_ && moving_->Active) return base::Ok();
  }
  {
    base::MutexLock writing(saveMu_);
    if (diskIsOursLocked()) return base::Ok();
    ConfigStamp now = StampConfig(dir_);
    if (now == refusedStamp_) return base::Fail(refusedWhy_);
    Config before = Current();
    auto text = base::ReadFile(base::JoinPath(dir_, "config.json"));
    auto edit = [&]() -> base::Result<Config> {
      if (!text) return base::Fail(text.error());
      auto decoded = DecodeConfig(*text);
      if (!decoded) return base::Fail(decoded.error());
      // Read as a start would read it.
      (void)CompleteConfig(*decoded);
      if (auto st = CheckConfig(*decoded, before); !st) return base::Fail(st.error());
      return decoded;
    }();
    if (!edit) {
      log_.Warn("config.json was edited by hand and cannot be used; it is kept as it is",
                {{"err", edit.error()}});
      refusedStamp_ = now;
      refusedWhy_ = "config.json 已被手動修改，但無法使用（" + edit.error().Text() +
                    "）。請修正或還原這個檔案，設定才能再儲存";
      return base::Fail(refusedWhy_);
    }
    diskStamp_ = now;
    diskText_ = std::move(*text);
    if (*edit == before) return base::Ok();
    base::MutexLock lock(mu_);
    config_ = std::move(*edit);
    cancelEngineLocked();
  }
  log_.Info("config.json was edited by hand; the change is taken in");
  loadSecret();  // storage settings of the edit may refer to another stored secret
  restart();
  return base::Ok();
}

void Runner::watchConfig(const base::Ctx& ctx) {
  while (!ctx->Done()) {
    configAsk_.WaitUntil(ctx, base::Clock::now() + kConfigCheckEvery);
    base::MutexLock changing(changeMu_);
    if (ctx->Done()) return;
    (void)takeHandEdit();
  }
}

}  // namespace veltrane::app
