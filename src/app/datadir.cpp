#include "app/datadir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/text.h"

namespace veltrane::app {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string Profile() {
  std::string p = Env("VELTRANE_PROFILE");
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "";
  }
  return p;
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string DataDir() {
  std::string base = Env("LOCALAPPDATA");
  if (base.empty()) {
    base = Env("XDG_CONFIG_HOME");
    if (base.empty() || base[0] != '/') base = base::JoinPath(HomeDir(), ".config");
  }
  std::string profile = Profile();
  return base::JoinPath(base, profile.empty() ? "Veltrane" : "Veltrane-" + profile);
}

base::Status MakeDataDir(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  if (::chmod(dir.c_str(), 0700) != 0) return base::FailErrno("chmod " + dir, errno);
  return base::Ok();
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(base::TrimSpace(buf));
}

}  // namespace veltrane::app
