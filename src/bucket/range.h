// RangeWindow: hands the bytes [offset, offset + length) of an answer to a sink,
// whether the service honoured the range asked for (206: the body is the range)
// or ignored it (200: the body is the whole object, so the bytes before offset are
// skipped). Once length bytes have gone to the sink the transfer ends.
//
// One window serves one exchange, on the thread of its transport's callbacks.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/http/transport.h"
#include "bucket/client.h"

namespace veltrane::bucket {

class RangeWindow {
 public:
  // length < 0: to the end.
  RangeWindow(int64_t offset, int64_t length, const Sink& sink)
      : offset_(offset), left_(length), sink_(sink) {}

  // A BodyHandler (base/http/transport.h) for the statuses accepted as carrying the object.
  base::Result<base::http::Next> operator()(long status, std::span<const char> piece);

 private:
  int64_t offset_;
  int64_t left_;  // bytes still wanted; negative: all
  const Sink& sink_;
  bool started_ = false;
  int64_t skip_ = 0;  // bytes still to drop before the window
};

}  // namespace veltrane::bucket
