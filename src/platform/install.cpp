#include "platform/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "platform/install_parts.h"

namespace veltrane::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// An XDG base directory: the variable when it holds an absolute path, else the default
// below home (relative values are invalid and ignored).
std::string XdgDir(const char* name, const std::string& home, const char* fallback) {
  std::string value = Env(name);
  if (!value.empty() && value[0] == '/') return value;
  return home.empty() ? std::string() : base::JoinPath(home, fallback);
}

}  // namespace

InstallPlaces PlacesFromEnvironment(const std::string& profile, const std::string& version) {
  InstallPlaces p;
  p.Home = HomeDir();
  p.ConfigHome = XdgDir("XDG_CONFIG_HOME", p.Home, ".config");
  p.DataHome = XdgDir("XDG_DATA_HOME", p.Home, ".local/share");
  p.Profile = profile;
  p.Version = version;
  return p;
}

std::string AgentLabel(const std::string& profile) {
  return profile.empty() ? "app.veltrane" : "app.veltrane." + profile;
}

std::unique_ptr<Installer> SystemInstaller(InstallPlaces places) {
#ifdef __APPLE__
  return MacInstaller(std::move(places));
#else
  return LinuxInstaller(std::move(places));
#endif
}

int RemoveApp(const Installer& installer, const Desktop& desktop, const std::string& exe,
              const RemoveSteps& steps) {
  if (steps.Stop) steps.Stop();
  if (auto st = installer.Uninstall(exe); !st) {
    desktop.Tell("移除時發生問題：" + st.error().Text());
    return 1;
  }
  if (steps.ClearStopped) steps.ClearStopped();
  desktop.Tell("Veltrane 已移除。同步過的資料夾和裡面的檔案都還在原處。");
  return 0;
}

namespace parts {

namespace {

constexpr size_t kMaxVersion = 64;

// The version after the mark at data[begin...], when it is a plain one ending in a NUL.
std::optional<std::string> VersionAt(std::string_view data, size_t begin) {
  size_t end = data.find('\0', begin);
  if (end == std::string_view::npos || end == begin || end - begin > kMaxVersion)
    return std::nullopt;
  std::string_view version = data.substr(begin, end - begin);
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  return std::string(version);
}

}  // namespace

std::optional<std::string> ExecutableVersion(const std::string& path) {
  // Executables with debug information run to hundreds of megabytes: read in chunks,
  // keeping enough of each for a mark that straddles two.
  constexpr std::string_view kMark = VELTRANE_VERSION_MARK;
  constexpr size_t kKeep = kMark.size() + kMaxVersion + 1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string window;
  std::vector<char> buf(1 << 20);
  std::optional<std::string> found;
  bool eof = false;
  while (!found && !eof) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    eof = n <= 0;
    if (n > 0) window.append(buf.data(), static_cast<size_t>(n));
    // A mark too close to the end waits for the next chunk, unless there is none.
    size_t limit = eof ? window.size() : window.size() - std::min(window.size(), kKeep);
    size_t at = window.find(kMark);
    for (; at != std::string::npos && at < limit && !found; at = window.find(kMark, at + 1))
      found = VersionAt(window, at + kMark.size());
    if (!eof) window.erase(0, limit);
  }
  ::close(fd);
  return found;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    size_t dash = v.find('-');
    return std::pair(v.substr(0, dash),
                     dash == std::string_view::npos ? std::string_view() : v.substr(dash));
  };
  auto [core_a, pre_a] = split(a);
  auto [core_b, pre_b] = split(b);
  while (!core_a.empty() || !core_b.empty()) {
    auto take = [](std::string_view& core) {
      size_t dot = core.find('.');
      std::string_view part = core.substr(0, dot);
      core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
      unsigned long long n = 0;
      for (char c : part) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      return n;
    };
    unsigned long long x = take(core_a), y = take(core_b);
    if (x != y) return x < y ? -1 : 1;
  }
  if (pre_a.empty() != pre_b.empty()) return pre_a.empty() ? 1 : -1;
  return pre_a.compare(pre_b);
}

bool KeepInstalled(const std::string& installed, const std::string& version) {
  auto have = ExecutableVersion(installed);
  return have && CompareVersions(*have, version) >= 0;
}

base::Result<bool> WriteIfChanged(const std::string& path, std::string_view data, mode_t mode,
                                  mode_t dirMode) {
  if (auto old = base::ReadFile(path); old && *old == data) return false;
  if (auto st = base::MkdirAll(std::string(base::DirName(path)), dirMode); !st)
    return base::Fail(st.error());
  if (auto st = base::WriteFileAtomic(path, data, mode); !st) return base::Fail(st.error());
  return true;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::FailErrno("remove " + path, errno);
  return base::Ok();
}

int Rename(const InstallPlaces& places, const std::string& from, const std::string& to) {
  if (places.Rename) return places.Rename(from, to);
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace parts
}  // namespace veltrane::platform
