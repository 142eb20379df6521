// The pieces of the macOS installer, open to tests: finding and placing the bundle,
// and the launch agent's property list.
//
// The program ships as "Veltrane.app" with its executable at Contents/MacOS/Veltrane.
// The installed copy is ~/Applications/Veltrane.app; a bundle that already lies in an
// Applications folder is used where it is.
//
// Thread-safety: pure functions, except PlaceBundle, which works on the file system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/install.h"

namespace veltrane::platform {

// The bundle holding exe (".../X.app" when exe is X.app/Contents/MacOS/<name>), or "".
std::string Bundle(const std::string& exe);

// Whether the bundle lies directly in "/Applications" or in home's "Applications".
bool Settled(const std::string& bundle, const std::string& home);

// "&", "<" and ">" as XML entities, in one pass.
std::string XmlText(std::string_view text);

// The launch agent's property list for label, starting exe with "--background".
std::string LaunchAgentPlist(const std::string& label, const std::string& exe);

// Where the launch agent of label lives below home.
std::string LaunchAgentFile(const std::string& home, const std::string& label);

// What placing did.
struct Placed {
  std::string Exe;      // the installed executable
  bool Copied = false;  // false: an installed bundle of a version not older was kept
};

// Copies bundle to home/Applications/Veltrane.app unless the bundle there carries a
// version not older than places.Version. The copy is made in a temporary folder beside
// the target; the old bundle is moved into that folder, the copy renamed to the target,
// and the old one moved back when that rename fails. The temporary folder is removed in
// every case.
base::Result<Placed> PlaceBundle(const std::string& bundle, const InstallPlaces& places);

}  // namespace veltrane::platform
