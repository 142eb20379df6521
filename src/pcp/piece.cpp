#include "pcp/piece.h"

namespace veltrane::pcp {

int64_t PieceSize(int64_t size) {
  if (size <= 0) return kMinPieceSize;
  int64_t c = size / kMaxPieces + (size % kMaxPieces != 0 ? 1 : 0);
  c = (c + kPieceStep - 1) / kPieceStep * kPieceStep;
  return c > kMinPieceSize ? c : kMinPieceSize;
}

int64_t PieceCount(int64_t size, int64_t pieceSize) {
  if (size <= 0 || pieceSize <= 0) return 1;
  return size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

}  // namespace veltrane::pcp
