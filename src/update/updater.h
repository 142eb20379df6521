// Updater: keeps the program current from its origin.
//
// A check fetches the version list (manifest.h) from origin + "/downloads/", and
// when it names a newer version (Newer) downloads that executable beside the running
// one (exe + ".new"), checks its size and SHA-256 digest, swaps it in (Replace) and
// starts its trial (trial.h): the previous executable stays until the new one has
// answered. Then Installed is called and the program restarts into the new file
// (HandOver, restart.h).
//
// Nothing is taken that the publisher did not sign: the version list must carry a
// valid signature by the key built into the program, and its digest fixes the
// executable. The origin must be https; plain http is accepted only for a loopback
// origin (127.0.0.1, ::1, localhost), which tests and local trials use. Every failure
// leaves the running executable as it was and shows in the report as "failed" with
// its text.
//
// Thread-safety: Check may be called from several threads (Run's and the settings
// server's); a second one while one runs fails at once. mu_ guards status_ and busy_
// only: the network and file work runs outside it. Installed runs on the checking
// thread. Check and Run block (network, files).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/files.h"
#include "update/manifest.h"

namespace veltrane::update {

enum class UpdateState {
  kNone,         // no check has finished yet
  kDownloading,  // a newer version is being fetched
  kReady,        // the new executable is in place; the program is about to restart
  kCurrent,      // the running version is the newest
  kFailed,       // the check, the download or the swap failed
};
// "", "downloading", "ready", "current", "failed".
std::string_view StateName(UpdateState state);

// The last outcome of a check.
struct UpdateReport {
  int64_t Checked = 0;  // Unix milliseconds of the outcome; 0: none yet
  std::string Latest;   // the version list's version (kept from before when it could not be read)
  UpdateState State = UpdateState::kNone;
  std::string Error;  // set only when State is kFailed
};

class Updater {
 public:
  struct Options {
    std::function<std::string()> Origin;  // the origin's base URL, asked at every check
    std::string Exe;                      // the running executable
    std::string Current;                  // the running version
    // Called with the new version after a successful swap; may be absent.
    std::function<void(const std::string& version)> Installed;
    std::string ManifestName;  // "": ManifestFor() of this build
    std::string PublicKey;     // the publisher's raw Ed25519 key (PublisherKey)
    std::chrono::milliseconds Timeout{std::chrono::minutes(10)};  // per request
    FileOps Files;
  };

  explicit Updater(Options options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check. Whether a new version was installed, or why the check failed.
  base::Result<bool> Check(const base::Ctx& ctx);

  // Checks first after `first`, then `interval` after the end of each check, until
  // ctx ends. Failures only show in the report; the next turn tries again.
  void Run(const base::Ctx& ctx, std::chrono::milliseconds interval,
           std::chrono::milliseconds first = std::chrono::minutes(1));

  // A copy of the last outcome.
  UpdateReport Status() const;

 private:
  base::Result<bool> checkOnce(const base::Ctx& ctx);
  // Fetches, decodes and verifies the version list.
  base::Result<Manifest> fetchManifest(const base::Ctx& ctx, const std::string& origin);
  // Downloads, swaps and starts the trial of m.
  base::Status install(const base::Ctx& ctx, const std::string& origin, bool allowHttp,
                       const Manifest& m);
  void report(std::string latest, UpdateState state, std::string error = "");

  const Options o_;
  mutable std::mutex mu_;
  UpdateReport status_;  // guarded by mu_
  bool busy_ = false;    // guarded by mu_
};

// What the user reads for an updater error (its English text, as the report holds
// it): a sentence in the page's language, without the detail.
std::string FailureText(std::string_view error);

// Whether origin may serve updates: https, or http on a loopback host. True when it
// is such a plain-http loopback origin; an error naming the origin otherwise.
base::Result<bool> CheckOrigin(std::string_view origin);

}  // namespace veltrane::update
