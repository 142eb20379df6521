// Piece geometry: how a file of a given size is cut into pieces.
//
// The piece size depends only on the file size, so every device cuts a file into
// the same pieces: 1 MiB for files up to 2 GiB, larger (in steps of 64 KiB) beyond
// that, so that no file has more than 2048 pieces. Pure functions; thread-safe.
#pragma once

#include <cstdint>

namespace veltrane::pcp {

inline constexpr int64_t kMinPieceSize = 1 << 20;  // 1 MiB
inline constexpr int64_t kPieceStep = 1 << 16;     // piece sizes are multiples of 64 KiB
inline constexpr int64_t kMaxPieces = 2048;        // no file has more pieces

// The piece size for a file of size bytes (size >= 0; negative counts as 0).
int64_t PieceSize(int64_t size);

// The number of pieces of a file of size bytes cut into piece_size pieces: at least 1
// (an empty file has one empty piece). piece_size must be positive.
int64_t PieceCount(int64_t size, int64_t pieceSize);

}  // namespace veltrane::pcp
