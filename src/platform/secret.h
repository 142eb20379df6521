// Secrets: the storage bucket's secret key, kept for the current user on this computer.
//
// The settings never hold the secret itself: Protect puts it into the system's secret
// store and answers a reference text that names the stored item; Unprotect turns the
// reference back into the secret. The stores and their references:
//   - Linux: the desktop's Secret Service through libsecret, "secret-service:<item>".
//     When no Secret Service can keep it (no session bus, no service, no answer within
//     the time limit, a keyring that cannot be unlocked or created, as on a headless
//     machine), a file of its own: <data dir>/secrets/<item> (folder 0700, file 0600),
//     "secret-file:<item>". Never config.json.
//   - macOS: the login keychain through the security tool, "keychain:<item>".
// <item> is a fresh random name per Protect, so an older reference stays valid until its
// owner forgets it after saving the new one. Every item carries the profile (in its
// attributes, file name or keychain service), so two profiles never share one.
//
// Protect answers only after reading the stored secret back and finding it equal; any
// failure is an error, and no reference names a half-stored item.
//
// Configuration files may also hold the older form "file:<standard base64>"; Unprotect
// decodes it. It is not this computer's protected form (IsMachineForm is false).
//
// Thread-safety: a Secrets holds no mutable state after construction; every method may
// be called from any thread, also at the same time. Protect, Unprotect and Forget block
// on the store: each call to the Secret Service or the security tool is cut off after
// SecretOptions::Timeout (cancelled, or the tool killed), so a store that does not
// answer, or that waits on an unlock prompt, delays the caller by that much at most per
// call (Protect makes up to three: store, read back, remove a bad copy).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace veltrane::platform {

// The error of Unprotect for a reference whose item is missing or cannot be read here,
// and for any text that is not a reference of this system.
inline constexpr std::string_view kKeptElsewhere = "this secret was kept on another computer";

// Which system's stores to use. Both forms are plain code that runs anywhere, except the
// Secret Service, which is built only where libsecret is (not on macOS).
enum class SecretSystem { kLinux, kMac };

#ifdef __APPLE__
inline constexpr SecretSystem kThisSecretSystem = SecretSystem::kMac;
#else
inline constexpr SecretSystem kThisSecretSystem = SecretSystem::kLinux;
#endif

struct SecretOptions {
  SecretSystem System = kThisSecretSystem;
  // The longest one call to the system's store may take.
  std::chrono::milliseconds Timeout = std::chrono::seconds(5);
  // Why a store was passed over, or why a reference could not be read.
  base::Logger Log;
};

class SecretStore;

class Secrets {
 public:
  // data_dir is the program's data directory (the secrets folder goes inside it);
  // profile is "" for the default profile.
  Secrets(std::string dataDir, std::string profile, SecretOptions options = {});
  ~Secrets();
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // Keeps secret in the first store of this system that can keep it and read it back;
  // the reference naming the new item, or an error naming why each store failed.
  base::Result<std::string> Protect(std::string_view secret) const;
  // The same as Protect: the form that only this computer can read.
  base::Result<std::string> ProtectForMachine(std::string_view secret) const {
    return Protect(secret);
  }

  // The secret of a reference of this system; of "file:<base64>" its decoded rest (a
  // decoding error is answered, of kind kInvalid); otherwise, and when the item is
  // missing or unreadable (the store unreachable included), kKeptElsewhere (kNotFound).
  base::Result<std::string> Unprotect(std::string_view text) const;

  // Whether text is a reference that Protect on this system makes (never "file:").
  bool IsMachineForm(std::string_view text) const;

  // Removes the item a reference of this system names; a missing item, and a text that
  // names none, are fine. An error when the store cannot be asked.
  base::Status Forget(std::string_view text) const;

  // Where the secret of a text lives, in words for the settings page.
  static std::string Describe(std::string_view text);

 private:
  // The store whose reference text is, and the item it names; nullptr when none is.
  const SecretStore* storeOf(std::string_view text, std::string_view* item) const;
  base::Status keep(const SecretStore& store, const std::string& item,
                    std::string_view secret) const;

  std::vector<std::unique_ptr<SecretStore>> stores_;  // in the order Protect tries them
  base::Logger log_;
};

}  // namespace veltrane::platform
