// Bulk framing: how piece data travels on a member's bulk channel.
//
// A piece goes out as a text marker {"t":"piece","requestId":id,"size":n}, then
// its data in binary chunks (a 4-byte big-endian request id followed by at most
// 64 KiB of data), then the text marker {"t":"piece-end","requestId":id}.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::pcp {

inline constexpr size_t kChunkData = 65536;  // data bytes in one binary chunk
inline constexpr size_t kChunkHeader = 4;    // the request id ahead of them

// A binary chunk: id as 4 bytes big-endian, then data (at most kChunkData bytes).
std::string FrameChunk(uint32_t id, std::string_view data);

struct Chunk {
  uint32_t ID = 0;
  std::string_view Data;  // points into the message
};

// Splits a binary chunk into id and data; fails for messages shorter than 4 bytes.
base::Result<Chunk> UnframeChunk(std::string_view msg);

// A text marker as the bulk channel carries it.
struct PieceMarker {
  std::string T;  // "piece" or "piece-end"
  uint32_t RequestID = 0;
  int64_t Size = 0;  // left out of the text when 0
};

// {"t":...,"requestId":...,"size":...} with "size" left out when 0.
std::string EncodePieceMarker(const PieceMarker& m);
// Reads a marker; a missing "size" is 0. Fails on malformed text or a request id
// outside 32 bits.
base::Result<PieceMarker> DecodePieceMarker(std::string_view text);

}  // namespace veltrane::pcp
