#include "update/trial.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/json.h"

namespace veltrane::update {
namespace {

std::string MarkerPath(const std::string& exe) {
  return exe + ".trial";
}
std::string RefusedPath(const std::string& exe) {
  return exe + ".refused";
}

// Only a name that MoveAside gives is taken from a marker.
bool AsideOf(const std::string& exe, const std::string& aside) {
  return aside == exe + ".old" || aside.starts_with(exe + ".old-");
}

std::optional<Trial> ReadTrial(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Trial t;
  if (!base::ReadField(*doc, "version", t.Version) ||
      !base::ReadField(*doc, "previous", t.Previous) || !base::ReadField(*doc, "aside", t.Aside)) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

base::Status BeginTrial(const std::string& exe, const Trial& trial) {
  base::OrderedJson j;
  j["version"] = trial.Version;
  j["previous"] = trial.Previous;
  j["aside"] = trial.Aside;
  return base::WriteFileAtomic(MarkerPath(exe), j.dump(), 0600, true);
}

std::optional<Trial> PendingTrial(const std::string& exe) {
  return ReadTrial(MarkerPath(exe));
}

bool ConfirmTrial(const std::string& exe, const std::string& version) {
  auto trial = PendingTrial(exe);
  // The previous version still running (another profile's program) leaves it alone.
  if (!trial || trial->Previous == version) return false;
  // Removing the marker is the confirmation: a watcher that gives up renames it
  // first, and then this removal fails and nothing is tidied.
  if (::unlink(MarkerPath(exe).c_str()) != 0) return false;
  if (trial->Version != version) return false;
  std::remove(RefusedPath(exe).c_str());
  if (AsideOf(exe, trial->Aside)) std::remove(trial->Aside.c_str());
  Tidy(exe);
  return true;
}

base::Result<bool> GoBack(const std::string& exe, const FileOps& ops) {
  auto trial = PendingTrial(exe);
  if (!trial) return false;
  if (::rename(MarkerPath(exe).c_str(), RefusedPath(exe).c_str()) != 0) {
    if (errno == ENOENT) return false;  // confirmed just now
    return base::FailErrno("rename " + MarkerPath(exe), errno);
  }
  if (!AsideOf(exe, trial->Aside)) return false;
  if (ops.Rename(trial->Aside, exe) != 0) return base::FailErrno("rename " + trial->Aside, errno);
  return true;
}

std::string RefusedVersion(const std::string& exe) {
  auto refused = ReadTrial(RefusedPath(exe));
  return refused ? refused->Version : std::string();
}

}  // namespace veltrane::update
