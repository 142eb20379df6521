// Reassembly: joins the pieces in which the SCTP socket hands over messages that
// are larger than one read, per stream, within two limits.
//
// A message over the per-message limit is dropped (the rest of its pieces are
// skipped) and the connection goes on: a peer may ignore our advertised maximum
// message size without meaning harm. The bytes held for all unfinished messages
// together are bounded as well. A conforming peer never has more than one message
// in reassembly at a time (messages are delivered whole, one after another), so
// reaching that bound means the peer abandons messages halfway on purpose, and
// the caller ends the connection. Not thread-safe: the transport uses it on the
// event loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace veltrane::rtc {

class Reassembly {
 public:
  enum class Outcome {
    kPartial,     // kept; the message is not complete yet
    kComplete,    // *message holds a whole message
    kDropped,     // part of a message over the per-message limit: not heard
    kOverBudget,  // the unfinished messages together hold too much: end the connection
  };

  Reassembly(size_t messageLimit, size_t totalLimit)
      : messageLimit_(messageLimit), totalLimit_(totalLimit) {}

  // One piece read for stream sid; end when it is the message's last.
  Outcome Add(uint16_t sid, std::string_view piece, bool end, std::string* message);
  // Forgets the stream's unfinished message: its delivery was aborted or the
  // stream was reset, so no more of it comes.
  void Forget(uint16_t sid);
  // Bytes held for unfinished messages.
  size_t Held() const { return held_; }

 private:
  size_t messageLimit_;
  size_t totalLimit_;
  std::map<uint16_t, std::string> partial_;  // unfinished messages by stream
  std::set<uint16_t> dropping_;              // streams whose current message is too large
  size_t held_ = 0;
};

}  // namespace veltrane::rtc
