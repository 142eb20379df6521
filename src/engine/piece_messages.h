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
  std::vector<std::string> Hashes;
};

struct PieceRequestMsg {
  std::string FileID;
  int64_t Index = 0;
  uint32_t RequestID = 0;
};

struct PieceRejectMsg {
  uint32_t RequestID = 0;
  std::string Reason;
};

struct HaveMsg {
  std::string FileID;
  bool All = false;
  std::optional<std::vector<int64_t>> Pieces;  // none when missing or null
};

std::string EncodeManifestRequest(std::string_view fileID);
std::string EncodeManifest(std::string_view fileID, const std::vector<std::string>& hashes);
std::string EncodePieceRequest(std::string_view fileID, int64_t index, uint32_t requestID);
std::string EncodePieceReject(uint32_t requestID, std::string_view reason);
std::string EncodePieceCancel(uint32_t requestID);
// The answer to a have-request: the member holds every piece.
std::string EncodeHaveAll(std::string_view fileID);

// {"fileId"} of a manifest-request or have-request.
base::Result<std::string> DecodeFileIDMsg(std::string_view text);
// Fails above kMaxManifestHashes hashes.
base::Result<ManifestMsg> DecodeManifest(std::string_view text);
base::Result<PieceRequestMsg> DecodePieceRequest(std::string_view text);
base::Result<PieceRejectMsg> DecodePieceReject(std::string_view text);
// The request id of a piece-cancel.
base::Result<uint32_t> DecodePieceCancel(std::string_view text);
// Fails for an empty file id or one above kMaxFileID bytes.
base::Result<HaveMsg> DecodeHave(std::string_view text);

}  // namespace veltrane::engine
