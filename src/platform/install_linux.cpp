// The Linux installer: the executable in ~/.local/bin, an XDG autostart entry that
// starts it at sign-in, and a menu entry.
#include "platform/install_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "platform/install_parts.h"

namespace veltrane::platform {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kComment = "在你的電腦之間同步資料夾";
// The icon's theme name; the package installs it into the hicolor theme.
constexpr std::string_view kIcon = "app.veltrane";

std::string Entry(const std::string& exec, const std::string& profile, std::string_view extra) {
  std::string name = profile.empty() ? "Veltrane" : "Veltrane (" + profile + ")";
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nComment=";
  text += kComment;
  text += "\nIcon=";
  text += kIcon;
  text += "\nExec=" + exec + "\nTerminal=false\n";
  text += extra;
  return text;
}

// Writes the whole of src's content to fd.
base::Status CopyInto(const std::string& src, int fd, const std::string& tmp) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::FailErrno("open " + src, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      return base::FailErrno("read " + src, err);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        return base::FailErrno("write " + tmp, err);
      }
      done += w;
    }
  }
  ::close(in);
  if (::fchmod(fd, 0755) != 0) return base::FailErrno("chmod " + tmp, errno);
  if (::fsync(fd) != 0) return base::FailErrno("sync " + tmp, errno);
  return base::Ok();
}

class LinuxForm : public Installer {
 public:
  explicit LinuxForm(InstallPlaces places) : p_(std::move(places)) {}

  base::Result<std::string> Install(const std::string& exe) const override {
    if (p_.Home.empty() || p_.ConfigHome.empty() || p_.DataHome.empty())
      return base::Fail("the home folder is unknown", base::ErrorKind::kNotFound);
    std::string use = exe;
    const bool packaged = fromPackage(exe);
    if (!packaged) {
      auto placed = PlaceFile(exe, binPath(), p_);
      if (!placed) return base::Fail(placed.error());
      use = *placed;
    }
    auto wrote =
        parts::WriteIfChanged(autostartPath(), AutostartEntry(use, p_.Profile), 0644, 0755);
    if (!wrote) return base::Fail(wrote.error());
    // A package brings its own menu entry; a second one would show the program twice.
    if (!packaged) {
      wrote = parts::WriteIfChanged(menuPath(), MenuEntry(use, p_.Profile), 0644, 0755);
      if (!wrote) return base::Fail(wrote.error());
    }
    return use;
  }

  bool StartupInstalled() const override {
    auto text = base::ReadFile(autostartPath());
    // An entry the user switched off in the desktop's settings says Hidden=true.
    return text && text->find("\nHidden=true\n") == std::string::npos;
  }

  void AfterUpdate(const std::string&) const override {}

  base::Status Uninstall(const std::string&) const override {
    if (p_.Home.empty())
      return base::Fail("the home folder is unknown", base::ErrorKind::kNotFound);
    // Each piece goes even when another could not; the first failure is reported. A
    // profile's entries share the one executable with the plain installation, so
    // removing a profile leaves it.
    std::vector<std::string> paths = {autostartPath(), menuPath()};
    if (p_.Profile.empty()) paths.push_back(binPath());
    base::Status first = base::Ok();
    for (const auto& path : paths) {
      auto st = parts::RemoveFile(path);
      if (!st && first) first = st;
    }
    return first;
  }

 private:
  std::string label() const { return AgentLabel(p_.Profile); }
  std::string binPath() const { return base::JoinPath(p_.Home, ".local/bin/veltrane"); }
  std::string autostartPath() const {
    return base::JoinPath(p_.ConfigHome, "autostart/" + label() + ".desktop");
  }
  std::string menuPath() const {
    return base::JoinPath(p_.DataHome, "applications/" + label() + ".desktop");
  }
  bool fromPackage(const std::string& exe) const {
    for (const auto& dir : p_.PackageDirs) {
      if (!dir.empty() && exe.starts_with(dir)) return true;
    }
    return false;
  }

  InstallPlaces p_;
};

}  // namespace

std::string DesktopExecArg(std::string_view arg) {
  std::string quoted;
  if (arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos) {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // Field codes start with "%"; the string escapes are undone before the quoting.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string AutostartEntry(const std::string& exe, const std::string& profile) {
  return Entry(DesktopExecArg(exe) + " --background", profile, "X-GNOME-Autostart-enabled=true\n");
}

std::string MenuEntry(const std::string& exe, const std::string& profile) {
  return Entry(DesktopExecArg(exe), profile, "Categories=Network;FileTransfer;\n");
}

base::Result<std::string> PlaceFile(const std::string& src, const std::string& target,
                                    const InstallPlaces& places) {
  if (src == target || parts::KeepInstalled(target, places.Version)) return target;
  std::string dir(base::DirName(target));
  if (auto st = base::MkdirAll(dir, 0755); !st) return base::Fail(st.error());
  std::string tmp = base::JoinPath(dir, ".veltrane-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::FailErrno("create " + tmp, errno);
  auto st = CopyInto(src, fd, tmp);
  if (::close(fd) != 0 && st) st = base::FailErrno("close " + tmp, errno);
  // Renaming over the old file replaces it in one step: a failure leaves it untouched.
  if (st && parts::Rename(places, tmp, target) != 0) st = base::FailErrno("rename " + tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return base::Fail(st.error());
  }
  return target;
}

std::unique_ptr<Installer> LinuxInstaller(InstallPlaces places) {
  return std::make_unique<LinuxForm>(std::move(places));
}

}  // namespace veltrane::platform
