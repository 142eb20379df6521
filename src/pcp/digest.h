// Digests in text form: piece hashes, roots and file ids.
//
// A digest is a SHA-256 (32 bytes); its text form is unpadded URL-safe base64
// (43 characters). A root is the digest of the concatenated 32-byte piece digests;
// a file id is "s" plus the 40 lower-case hex digits of the root's first 20 bytes.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::pcp {

inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kHashTextSize = 43;
inline constexpr size_t kFileIDSize = 41;

// The text form of a 32-byte digest.
std::string Encode(std::string_view digest);

// The 32 bytes of a text digest. Fails with the base64 decoder's error, or with
// "pcp: hash is not 32 bytes" when the text decodes to another length.
base::Result<std::string> Decode(std::string_view text);

// The text form of the SHA-256 of data.
std::string PieceHash(std::string_view data);

// The root over piece hashes (in piece order); fails with the first Decode error.
// An empty list yields the text form of the SHA-256 of nothing.
base::Result<std::string> Root(const std::vector<std::string>& hashes);

// The file id of a root, or "" when the root does not decode.
std::string FileID(std::string_view root);

}  // namespace veltrane::pcp
