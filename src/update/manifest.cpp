#include "update/manifest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "base/openssl_ptr.h"
#include "base/text.h"

#ifndef VELTRANE_UPDATE_KEY
#define VELTRANE_UPDATE_KEY ""
#endif

namespace veltrane::update {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string RawKey(std::string_view base64) {
  auto raw = base::StdDecode(base64);
  return raw && raw->size() == kKeyBytes ? *raw : std::string();
}

}  // namespace

std::string ManifestFor(std::string_view os, std::string_view arch) {
  std::string name = "veltrane-manifest-";
  name += os;
  name += '-';
  name += arch;
  name += ".json";
  return name;
}

std::string ManifestFor() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view kOs = "linux";
#endif
#if defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view kArch = "amd64";
#endif
  return ManifestFor(kOs, kArch);
}

base::Result<Manifest> DecodeManifest(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (auto st = base::ExpectObject(*doc, "the version list"); !st) return base::Fail(st.error());
  Manifest m;
  for (auto st :
       {base::ReadField(*doc, "version", m.Version), base::ReadField(*doc, "file", m.File),
        base::ReadField(*doc, "size", m.Size), base::ReadField(*doc, "sha256", m.Sha256),
        base::ReadField(*doc, "signature", m.Signature)}) {
    if (!st) return base::Fail(st.error());
  }
  // The digest is hexadecimal: anything else never matches a download, and a line
  // break in it would shift the lines of the signed text.
  bool complete = !m.Version.empty() && m.Size > 0 && m.Sha256.size() == 64 && AllHex(m.Sha256) &&
                  !m.File.empty() && m.File.find_first_of("/\\") == std::string::npos &&
                  !HasControl(m.Version) && !HasControl(m.File);
  if (!complete) return base::Fail("the version list is incomplete", base::ErrorKind::kInvalid);
  return m;
}

std::string SignedText(std::string_view manifestName, const Manifest& m) {
  std::string text = "veltrane-update-manifest-1\n";
  for (std::string_view line :
       {manifestName, std::string_view(m.Version), std::string_view(m.File)}) {
    text += line;
    text += '\n';
  }
  text += std::to_string(m.Size) + "\n" + base::Lower(m.Sha256) + "\n";
  return text;
}

base::Status VerifyManifest(const Manifest& m, std::string_view manifestName,
                            std::string_view publicKey) {
  if (publicKey.size() != kKeyBytes)
    return base::Fail("no publisher key is built into this program");
  auto unsignedList = [] {
    return base::Fail("the version list is not signed by the publisher", base::ErrorKind::kInvalid);
  };
  auto sig = base::StdDecode(m.Signature);
  if (!sig || sig->size() != kSignatureBytes) return unsignedList();
  base::PkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Fail("no publisher key is built into this program");
  }
  std::string text = SignedText(manifestName, m);
  int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (ok != 1) return unsignedList();
  return base::Ok();
}

std::string PublisherKey(bool testMode) {
  // Tests publish with keys of their own; a normal run never reads the variable, so
  // nothing in the environment can swap the key that updates are checked with.
  if (testMode) {
    const char* key = std::getenv("VELTRANE_UPDATE_KEY");
    if (key && *key) return RawKey(key);
  }
  return RawKey(VELTRANE_UPDATE_KEY);
}

}  // namespace veltrane::update
