// The stores behind Secrets, open to tests: one place that keeps secrets under item
// names, and the pieces the stores share.
//
// Item names are made by NewItemID (24 lowercase hex digits); a reference is a store's
// prefix followed by one. Only names of that form ever reach a store, so a reference
// from a configuration file cannot name a path or an attribute of its choice.
//
// Thread-safety: every store is immutable after construction; its methods may be called
// from any thread, also at the same time (different items never touch the same file or
// entry). Every method blocks on the store; the Secret Service and keychain forms cut
// each call off after their timeout.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The reference prefix of this store's items, such as "secret-service:".
  virtual std::string_view Prefix() const = 0;
  // Stores secret under item, replacing an item of that name.
  virtual base::Status Put(std::string_view item, std::string_view secret) const = 0;
  // The secret stored under item; an error of kind kNotFound when there is none.
  virtual base::Result<std::string> Get(std::string_view item) const = 0;
  // Removes item; a missing one is fine.
  virtual base::Status Delete(std::string_view item) const = 0;
};

inline constexpr std::string_view kSecretServicePrefix = "secret-service:";
inline constexpr std::string_view kSecretFilePrefix = "secret-file:";
inline constexpr std::string_view kKeychainPrefix = "keychain:";

// The label shown beside an item in the desktop's secret store or keychain.
std::string SecretLabel(const std::string& profile);

// The desktop's Secret Service, through libsecret: items of the schema
// "app.veltrane.StorageSecret" with the attributes "profile" and "item", in the default
// collection. Not built on macOS.
std::unique_ptr<SecretStore> SecretServiceStore(std::string profile,
                                                std::chrono::milliseconds timeout);

// Files of their own in dir (made 0700), one per item, mode 0600, written under a
// temporary name and renamed. The file of item is SecretFileName(profile, item).
std::unique_ptr<SecretStore> SecretFileStore(std::string dir, std::string profile);
// item for the default profile; else the profile with every byte outside a-z and 0-9
// written as "%XX", a "-", and item.
std::string SecretFileName(std::string_view profile, std::string_view item);

// The login keychain through the security tool: generic password items of the service
// KeychainService(profile) whose account is the item. The password is the secret in
// lowercase hex, so that the tool prints it back unchanged whatever bytes it holds.
std::unique_ptr<SecretStore> KeychainStore(std::string profile, std::chrono::milliseconds timeout);
// "app.veltrane.storage", or "app.veltrane.<profile>.storage".
std::string KeychainService(const std::string& profile);
// The command line that adds (or updates) an item, for the tool's interactive mode,
// which reads it from standard input so the secret never shows in the process list.
// Every argument is double-quoted; an error when one cannot be (a line end or NUL in
// it) or when the line is longer than the tool reads.
base::Result<std::string> KeychainAddLine(std::string_view item, const std::string& profile,
                                          std::string_view secret);

namespace parts {

// 24 random lowercase hex digits.
std::string NewItemID();
// Whether text has the form NewItemID makes.
bool ValidItemID(std::string_view text);

// Lowercase hex of data, and back (an error of kind kInvalid for anything else).
std::string HexEncode(std::string_view data);
base::Result<std::string> HexDecode(std::string_view text);

}  // namespace parts
}  // namespace veltrane::platform
