#include "bucket/range.h"

#include <algorithm>

namespace veltrane::bucket {

base::Result<base::http::Next> RangeWindow::operator()(long status, std::span<const char> piece) {
  if (!started_) {
    started_ = true;
    skip_ = status == 200 ? offset_ : 0;
  }
  if (left_ == 0) return base::http::Next::kEnough;
  size_t drop = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(piece.size())));
  skip_ -= static_cast<int64_t>(drop);
  piece = piece.subspan(drop);
  if (left_ > 0 && static_cast<int64_t>(piece.size()) > left_) {
    piece = piece.first(static_cast<size_t>(left_));
  }
  if (!piece.empty()) {
    if (auto st = sink_(piece); !st) return base::Fail(st.error());
    if (left_ > 0) left_ -= static_cast<int64_t>(piece.size());
  }
  return left_ == 0 ? base::http::Next::kEnough : base::http::Next::kMore;
}

}  // namespace veltrane::bucket
