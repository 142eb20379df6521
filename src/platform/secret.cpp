#include "platform/secret.h"

#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "base/random.h"
#include "platform/secret_store.h"

namespace veltrane::platform {
namespace {

constexpr std::string_view kFileForm = "file:";

base::Error KeptElsewhere() {
  return base::Error(std::string(kKeptElsewhere), base::ErrorKind::kNotFound);
}

}  // namespace

Secrets::Secrets(std::string dataDir, std::string profile, SecretOptions options)
    : log_(std::move(options.Log)) {
  if (options.System == SecretSystem::kMac) {
    stores_.push_back(KeychainStore(std::move(profile), options.Timeout));
    return;
  }
#ifndef __APPLE__
  stores_.push_back(SecretServiceStore(profile, options.Timeout));
#endif
  stores_.push_back(SecretFileStore(base::JoinPath(dataDir, "secrets"), std::move(profile)));
}

Secrets::~Secrets() = default;

base::Result<std::string> Secrets::Protect(std::string_view secret) const {
  const std::string item = parts::NewItemID();
  std::string why;
  base::ErrorKind kind = base::ErrorKind::kOther;
  for (const auto& store : stores_) {
    auto kept = keep(*store, item, secret);
    if (kept) return std::string(store->Prefix()) + item;
    log_.Warn("the secret could not be kept here",
              {{"store", store->Prefix()}, {"err", kept.error()}});
    if (!why.empty()) why += "; ";
    why += std::string(store->Prefix()) + " " + kept.error().Text();
    kind = kept.error().Kind();
  }
  // The kind is that of the last store's failure.
  return base::Fail("the secret could not be kept on this computer: " + why, kind);
}

// Stores the secret and reads it back. A copy that reads back wrong or not at all is
// removed again; after a store that did not answer in time nothing more is asked of it,
// since the removal would wait as long, and the unreferenced item holds only this secret.
base::Status Secrets::keep(const SecretStore& store, const std::string& item,
                           std::string_view secret) const {
  base::Error why;
  if (auto put = store.Put(item, secret); !put) {
    why = put.error();
  } else if (auto back = store.Get(item); !back) {
    why = back.error().Wrap("reading it back");
  } else if (*back != secret) {
    why = base::Error("it read back different");
  } else {
    return base::Ok();
  }
  if (!why.Is(base::ErrorKind::kDeadline)) {
    if (auto del = store.Delete(item); !del) {
      log_.Warn("a bad copy of the secret could not be removed",
                {{"store", store.Prefix()}, {"err", del.error()}});
    }
  }
  return base::Fail(std::move(why));
}

base::Result<std::string> Secrets::Unprotect(std::string_view text) const {
  if (text.starts_with(kFileForm)) return base::StdDecode(text.substr(kFileForm.size()));
  std::string_view item;
  const SecretStore* store = storeOf(text, &item);
  if (store == nullptr) return base::Fail(KeptElsewhere());
  auto secret = store->Get(item);
  if (!secret) {
    log_.Warn("a kept secret cannot be read",
              {{"store", store->Prefix()}, {"err", secret.error()}});
    return base::Fail(KeptElsewhere());
  }
  return secret;
}

bool Secrets::IsMachineForm(std::string_view text) const {
  std::string_view item;
  return storeOf(text, &item) != nullptr;
}

base::Status Secrets::Forget(std::string_view text) const {
  std::string_view item;
  const SecretStore* store = storeOf(text, &item);
  if (store == nullptr) return base::Ok();
  return store->Delete(item);
}

std::string Secrets::Describe(std::string_view text) {
  if (text.empty()) return "no secret";
  if (text.starts_with(kFileForm)) return "config.json, encoded but not protected";
  struct Place {
    std::string_view Prefix;
    std::string_view Words;
  };
  static constexpr Place kPlaces[] = {
      {kSecretServicePrefix, "the desktop's secret store"},
      {kSecretFilePrefix, "a file of its own in the data directory"},
      {kKeychainPrefix, "the login keychain"},
  };
  for (const auto& place : kPlaces) {
    if (text.starts_with(place.Prefix)) return std::string(place.Words);
  }
  return "another computer's secret store";
}

const SecretStore* Secrets::storeOf(std::string_view text, std::string_view* item) const {
  for (const auto& store : stores_) {
    if (!text.starts_with(store->Prefix())) continue;
    std::string_view rest = text.substr(store->Prefix().size());
    if (!parts::ValidItemID(rest)) return nullptr;
    *item = rest;
    return store.get();
  }
  return nullptr;
}

std::string SecretLabel(const std::string& profile) {
  std::string label = "Veltrane storage secret";
  if (!profile.empty()) label += " (" + profile + ")";
  return label;
}

namespace parts {

constexpr size_t kItemBytes = 12;
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string NewItemID() {
  return HexEncode(base::RandomBytes(kItemBytes));
}

bool ValidItemID(std::string_view text) {
  return text.size() == 2 * kItemBytes &&
         text.find_first_not_of(kHexDigits) == std::string_view::npos;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(2 * data.size());
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0)
    return base::Fail("odd number of hex digits", base::ErrorKind::kInvalid);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    size_t hi = kHexDigits.find(text[i]);
    size_t lo = kHexDigits.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) {
      return base::Fail("not a hex digit at byte " + std::to_string(i), base::ErrorKind::kInvalid);
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace parts
}  // namespace veltrane::platform
