// The macOS installer: the bundle in ~/Applications, signed ad hoc, and a per-user
// launch agent that starts it at sign-in. The agent is not loaded at once; the system
// starts it at the next sign-in, and the front starts the background program itself.
#include "platform/install_mac.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/file.h"
#include "platform/install_parts.h"
#include "platform/run.h"

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBundleName = "Veltrane.app";
constexpr std::string_view kBundleExe = "Contents/MacOS/Veltrane";

// Signing ad hoc keeps the copied bundle runnable; a failure shows later, when the
// system refuses to start it, so its outcome is not checked here.
void Sign(const std::string& bundle) {
  (void)RunTool({"codesign", "--force", "--deep", "-s", "-", bundle});
}

base::Status CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::FailErrno("open " + from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::FailErrno("create " + to, err);
  }
  base::Status st = base::Ok();
  char buf[1 << 16];
  while (st) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = base::FailErrno("read " + from, errno);
    if (n <= 0) break;
    for (ssize_t done = 0; st && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) st = base::FailErrno("write " + to, errno);
      if (w > 0) done += w;
    }
  }
  // The umask may have narrowed the bits at creation.
  if (st && ::fchmod(out, mode & 07777) != 0) st = base::FailErrno("chmod " + to, errno);
  ::close(in);
  if (::close(out) != 0 && st) st = base::FailErrno("close " + to, errno);
  return st;
}

// Copies the tree at from to the new path to, in lexical order: folders 0755, links
// re-created with their targets, regular files with their permission bits, anything
// else skipped.
base::Status CopyTree(const std::string& from, const std::string& to) {
  if (::mkdir(to.c_str(), 0755) != 0) return base::FailErrno("mkdir " + to, errno);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return base::Fail("list " + from + ": " + ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string src = base::JoinPath(from, name), dst = base::JoinPath(to, name);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return base::FailErrno("stat " + src, errno);
    base::Status done = base::Ok();
    if (S_ISDIR(st.st_mode)) {
      done = CopyTree(src, dst);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(src, ec);
      if (!ec) fs::create_symlink(target, dst, ec);
      if (ec) done = base::Fail("link " + dst + ": " + ec.message());
    } else if (S_ISREG(st.st_mode)) {
      done = CopyFile(src, dst, st.st_mode);
    }
    if (!done) return base::Fail(done.error());
  }
  return base::Ok();
}

// The folder three levels above exe: the bundle when exe is its main executable.
std::string ThreeUp(const std::string& exe) {
  return fs::path(exe).parent_path().parent_path().parent_path().string();
}

class MacForm : public Installer {
 public:
  explicit MacForm(InstallPlaces places) : p_(std::move(places)) {}

  base::Result<std::string> Install(const std::string& exe) const override {
    std::string use = exe;
    std::string bundle = Bundle(exe);
    if (!bundle.empty() && !p_.Home.empty() && !Settled(bundle, p_.Home)) {
      auto placed = PlaceBundle(bundle, p_);
      if (!placed) return base::Fail(placed.error());
      if (placed->Copied) Sign(Bundle(placed->Exe));
      use = placed->Exe;
    }
    auto wrote = parts::WriteIfChanged(LaunchAgentFile(p_.Home, label()),
                                       LaunchAgentPlist(label(), use), 0644, 0755);
    if (!wrote) return base::Fail(wrote.error());
    return use;
  }

  bool StartupInstalled() const override {
    struct stat st {};
    return ::stat(LaunchAgentFile(p_.Home, label()).c_str(), &st) == 0;
  }

  void AfterUpdate(const std::string& exe) const override {
    std::string bundle = ThreeUp(exe);
    if (bundle.ends_with(".app")) Sign(bundle);
  }

  base::Status Uninstall(const std::string& exe) const override {
    if (auto st = parts::RemoveFile(LaunchAgentFile(p_.Home, label())); !st) {
      return base::Fail(st.error());
    }
    // The installed bundle, and the running one only when it is the installed program
    // (an Applications folder, the program's own name); never a copy elsewhere.
    std::vector<std::string> bundles;
    if (!p_.Home.empty()) bundles.push_back(installedBundle());
    std::string running = Bundle(exe);
    if (!running.empty() && Settled(running, p_.Home) && base::BaseName(running) == kBundleName &&
        running != installedBundle())
      bundles.push_back(running);
    for (const auto& bundle : bundles) {
      std::error_code ec;
      fs::remove_all(bundle, ec);
      if (ec) return base::Fail("remove " + bundle + ": " + ec.message());
    }
    return base::Ok();
  }

 private:
  std::string label() const { return AgentLabel(p_.Profile); }
  std::string installedBundle() const {
    return base::JoinPath(base::JoinPath(p_.Home, "Applications"), kBundleName);
  }

  InstallPlaces p_;
};

}  // namespace

std::string Bundle(const std::string& exe) {
  fs::path macos = fs::path(exe).parent_path();
  fs::path contents = macos.parent_path();
  std::string bundle = contents.parent_path().string();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.ends_with(".app"))
    return bundle;
  return {};
}

bool Settled(const std::string& bundle, const std::string& home) {
  std::string_view dir = base::DirName(bundle);
  return dir == "/Applications" || (!home.empty() && dir == base::JoinPath(home, "Applications"));
}

std::string XmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string LaunchAgentPlist(const std::string& label, const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key><string>" +
         XmlText(label) +
         "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array><string>" +
         XmlText(exe) +
         "</string><string>--background</string></array>\n"
         "\t<key>RunAtLoad</key><true/>\n"
         "\t<key>AbandonProcessGroup</key><true/>\n"
         "\t<key>ProcessType</key><string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string LaunchAgentFile(const std::string& home, const std::string& label) {
  return base::JoinPath(home, "Library/LaunchAgents/" + label + ".plist");
}

base::Result<Placed> PlaceBundle(const std::string& bundle, const InstallPlaces& places) {
  std::string apps = base::JoinPath(places.Home, "Applications");
  std::string target = base::JoinPath(apps, kBundleName);
  std::string targetExe = base::JoinPath(target, kBundleExe);
  if (parts::KeepInstalled(targetExe, places.Version)) return Placed{targetExe, false};
  if (auto st = base::MkdirAll(apps, 0755); !st) return base::Fail(st.error());
  std::string tmp = base::JoinPath(apps, ".Veltrane-XXXXXX");
  if (::mkdtemp(tmp.data()) == nullptr) return base::FailErrno("create " + tmp, errno);
  std::string copy = base::JoinPath(tmp, kBundleName);
  std::string old = base::JoinPath(tmp, "old.app");
  auto placed = [&]() -> base::Status {
    if (auto st = CopyTree(bundle, copy); !st) return base::Fail(st.error());
    bool moved = ::rename(target.c_str(), old.c_str()) == 0;
    if (!moved && errno != ENOENT) return base::FailErrno("move " + target, errno);
    if (parts::Rename(places, copy, target) != 0) {
      int err = errno;
      if (moved) ::rename(old.c_str(), target.c_str());
      return base::FailErrno("rename " + copy, err);
    }
    return base::Ok();
  }();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (!placed) return base::Fail(placed.error());
  return Placed{targetExe, true};
}

std::unique_ptr<Installer> MacInstaller(InstallPlaces places) {
  return std::make_unique<MacForm>(std::move(places));
}

}  // namespace veltrane::platform
