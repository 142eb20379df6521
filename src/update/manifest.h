// The version list: a small JSON file on the origin, under /downloads/, that names
// the newest executable for one operating system and processor, signed by the
// publisher.
//
//   {"version":"0.8.0","file":"veltrane-0.8.0-linux-amd64","size":123456,
//    "sha256":"<64 hex digits>","signature":"<base64>"}
//
// "signature" is the Ed25519 signature, in standard base64 with padding, of the
// signed text (SignedText): six lines, each ending in "\n":
//
//   veltrane-update-manifest-1
//   <the manifest's own file name, such as veltrane-manifest-linux-amd64.json>
//   <version>
//   <file>
//   <size in decimal>
//   <sha256 in lower case>
//
// The text is built from the decoded fields, so the JSON may be written in any
// layout, and the name line keeps a list signed for one platform from being served
// as another's. The key that checks it is built into the program (PublisherKey);
// scripts/publish-release.sh writes signed lists with the matching private key.
//
// Thread-safety: pure functions, except PublisherKey, which reads the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::update {

// A version list longer than this is refused.
inline constexpr size_t kMaxManifestBytes = 65536;

struct Manifest {
  std::string Version;
  std::string File;  // relative to "/downloads/"; never holds "/" or "\"
  int64_t Size = 0;
  std::string Sha256;     // 64 hexadecimal digits, either case
  std::string Signature;  // base64 of the publisher's Ed25519 signature
};

// "veltrane-manifest-" + os + "-" + arch + ".json".
std::string ManifestFor(std::string_view os, std::string_view arch);
// The version list of this build's target: "linux" or "darwin", "amd64" or "arm64".
std::string ManifestFor();

// Decodes a version list. Malformed JSON or a field of the wrong type is its parse
// error; a list without version, size above 0, a 64-character sha256, or a file
// name without "/" and "\" fails with "the version list is incomplete" (so do
// control characters in version or file, which the signed text cannot carry).
base::Result<Manifest> DecodeManifest(std::string_view body);

// The text that the publisher signs for the list m served under manifest_name.
std::string SignedText(std::string_view manifestName, const Manifest& m);

// Checks m's signature with the raw 32-byte Ed25519 public key; fails with "the
// version list is not signed by the publisher" when the signature is missing,
// malformed or wrong, and with "no publisher key is built into this program" when
// the key is not 32 bytes.
base::Status VerifyManifest(const Manifest& m, std::string_view manifestName,
                            std::string_view publicKey);

// The publisher's public key, raw (32 bytes): the one built into the program
// (VELTRANE_UPDATE_KEY at configure time), or, only when test_mode is set (the
// VELTRANE_UPDATE_TEST variable), the base64 key in the VELTRANE_UPDATE_KEY
// environment variable when that is set. Anything that does not decode to 32 bytes
// gives "", which VerifyManifest refuses.
std::string PublisherKey(bool testMode);

}  // namespace veltrane::update
