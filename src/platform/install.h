// Installer: putting the program where the user's system starts it, and taking it away.
//
// The front copies the running executable to the user's install place when it runs
// from elsewhere, and registers it to start at sign-in with "--background". Two forms
// sit behind one interface: Linux (~/.local/bin, XDG autostart and menu entries) and
// macOS (a bundle in ~/Applications, a launch agent, ad hoc signing). Both are plain
// code that runs anywhere, so the macOS form is tested on Linux against folders laid
// out as bundles and a stand-in codesign on PATH; SystemInstaller picks the form for
// the system the program is built for.
//
// Placing never replaces an installed copy whose version is newer than or equal to the
// running one: the installed copy is used instead. Entries are compared with what would
// be written and left alone when equal, so repeated starts rewrite nothing.
//
// Thread-safety: an Installer holds no mutable state, but two installs at once on one
// account race on the same files; the front is the only caller. Every method blocks on
// file I/O and, for the macOS form, on codesign.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"

// Every build carries this text followed by its version and a NUL, so that an installed
// copy's version can be read from its file without running it.
#define VELTRANE_VERSION_MARK "\001veltrane-version:"

namespace veltrane::platform {

// The final step of placing: rename(2) by default; tests make it fail.
using RenameFn = std::function<int(const std::string& from, const std::string& to)>;

// Where an installer puts things, and what it is installing.
struct InstallPlaces {
  std::string Home;        // the user's home folder; "" when unknown
  std::string ConfigHome;  // Linux: $XDG_CONFIG_HOME when absolute, else Home/.config
  std::string DataHome;    // Linux: $XDG_DATA_HOME when absolute, else Home/.local/share
  std::string Profile;     // "" or the profile name: it separates the labels
  std::string Version;     // the running build's version
  // Linux: an executable under one of these came with a system package and is used
  // where it is.
  std::vector<std::string> PackageDirs = {"/usr/", "/opt/"};
  RenameFn Rename;  // nullptr: ::rename
};

// The places for profile and version, from HOME (else the password database),
// XDG_CONFIG_HOME and XDG_DATA_HOME.
InstallPlaces PlacesFromEnvironment(const std::string& profile, const std::string& version);

// "app.veltrane", or "app.veltrane.<profile>" under a profile.
std::string AgentLabel(const std::string& profile);

class Installer {
 public:
  virtual ~Installer() = default;

  // Places exe when it runs from elsewhere and registers the start at sign-in. The
  // executable to use from now on (the installed one), or why it failed.
  virtual base::Result<std::string> Install(const std::string& exe) const = 0;

  // Whether the start at sign-in is registered.
  virtual bool StartupInstalled() const = 0;

  // After the updater replaced exe: whatever the new file needs (macOS: re-signing).
  virtual void AfterUpdate(const std::string& exe) const = 0;

  // Removes the start at sign-in and the installed copy; never exe itself when it lies
  // elsewhere. Missing pieces are fine.
  virtual base::Status Uninstall(const std::string& exe) const = 0;
};

std::unique_ptr<Installer> LinuxInstaller(InstallPlaces places);
std::unique_ptr<Installer> MacInstaller(InstallPlaces places);
// The form for the system this program is built for.
std::unique_ptr<Installer> SystemInstaller(InstallPlaces places);

// What removal asks of the background program.
struct RemoveSteps {
  std::function<void()> Stop;          // mark it stopped and end the running one
  std::function<void()> ClearStopped;  // clear the stopped mark
};

// The "uninstall" command: stops the background program, uninstalls, and tells the
// user how it went. The process exit status: 0, or 1 when uninstalling failed.
int RemoveApp(const Installer& installer, const Desktop& desktop, const std::string& exe,
              const RemoveSteps& steps);

}  // namespace veltrane::platform
