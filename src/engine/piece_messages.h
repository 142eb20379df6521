// The piece protocol's control messages: piece lists, piece requests and rejects,
// and holdings ("have"). Encoding, and decoding with the limits a receiver keeps;
// a message that fails to decode is ignored as a whole. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::engine {

inline constexpr size_t kMaxManifestHashes = 2048;
inline constexpr size_t kMaxHavePieces = 2048;
inline constexpr size_t kMaxFileID = 64;

struct ManifestMsg {
  std::string FileID;
  std::vector<std::string> hashes;
};

struct PieceRequestMsg {
  std::string FileID;
  int64_t index = 0;
  uint32_t RequestID = 0;
};

struct PieceRejectMsg {
  uint32_t RequestID = 0;
  std::string reason;
};

struct HaveMsg {
  std::string FileID;
  bool all = false;
  std::optional<std::vector<int64_t>> pieces;  // none when missing or null
};

std::string EncodeManifestRequest(std::string_view file_id);
std::string EncodeManifest(std::string_view file_id, const std::vector<std::string>& hashes);
std::string EncodePieceRequest(std::string_view file_id, int64_t index, uint32_t request_id);
std::string EncodePieceReject(uint32_t request_id, std::string_view reason);
std::string EncodePieceCancel(uint32_t request_id);
// The answer to a have-request: the member holds every piece.
std::string EncodeHaveAll(std::string_view file_id);

// {"fileId"} of a manifest-request or have-request.
base::Result<std::string> DecodeFileIdMsg(std::string_view text);
// Fails above kMaxManifestHashes hashes.
base::Result<ManifestMsg> DecodeManifest(std::string_view text);
base::Result<PieceRequestMsg> DecodePieceRequest(std::string_view text);
base::Result<PieceRejectMsg> DecodePieceReject(std::string_view text);
// The request id of a piece-cancel.
base::Result<uint32_t> DecodePieceCancel(std::string_view text);
// Fails for an empty file id or one above kMaxFileID bytes.
base::Result<HaveMsg> DecodeHave(std::string_view text);

}  // namespace veltrane::engine
