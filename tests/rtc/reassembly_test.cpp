#include "rtc/reassembly.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::rtc {
namespace {

using Outcome = Reassembly::Outcome;

// Pieces in the order the socket hands them over, with a message limit of 10 bytes
// and 25 bytes for all unfinished messages together.
TEST(Reassembly, JoinsPiecesWithinBothLimits) {
  struct Step {
    uint16_t Sid;
    std::string Piece;
    bool End;
    Outcome Want;
    std::string Message;  // when complete
    size_t Held;
  };
  const Step steps[] = {
      {1, "whole", true, Outcome::kComplete, "whole", 0},
      {1, "abc", false, Outcome::kPartial, "", 3},
      {1, "def", true, Outcome::kComplete, "abcdef", 0},
      // Over the message limit: that message is not heard, the next one is.
      {2, "0123456789X", true, Outcome::kDropped, "", 0},
      {2, "012345", false, Outcome::kPartial, "", 6},
      {2, "6789X", false, Outcome::kDropped, "", 0},
      {2, "rest", false, Outcome::kDropped, "", 0},
      {2, "end", true, Outcome::kDropped, "", 0},
      {2, "next", true, Outcome::kComplete, "next", 0},
      // Messages left unfinished on several streams count together.
      {3, "aaaaaaaaa", false, Outcome::kPartial, "", 9},
      {4, "bbbbbbbbb", false, Outcome::kPartial, "", 18},
      {5, "ccccccc", false, Outcome::kPartial, "", 25},
      {6, "d", false, Outcome::kOverBudget, "", 25},
      {5, "c", false, Outcome::kOverBudget, "", 25},
      // Finishing a message frees its bytes at once.
      {4, "b", true, Outcome::kComplete, "bbbbbbbbbb", 16},
      {6, "dddddddd", false, Outcome::kPartial, "", 24},
  };
  Reassembly r(10, 25);
  for (size_t i = 0; i < std::size(steps); i++) {
    const auto& s = steps[i];
    std::string message;
    EXPECT_EQ(r.Add(s.Sid, s.Piece, s.End, &message), s.Want) << "step " << i;
    if (s.Want == Outcome::kComplete) {
      EXPECT_EQ(message, s.Message) << "step " << i;
    }
    EXPECT_EQ(r.Held(), s.Held) << "step " << i;
  }
  // A stream whose message will not be finished (delivery aborted, stream reset)
  // gives its bytes back, and its next message starts afresh.
  r.Forget(3);
  EXPECT_EQ(r.Held(), 15u);
  std::string message;
  EXPECT_EQ(r.Add(3, "new", true, &message), Outcome::kComplete);
  EXPECT_EQ(message, "new");
  r.Forget(99);  // nothing held: nothing changes
  EXPECT_EQ(r.Held(), 15u);
}

}  // namespace
}  // namespace veltrane::rtc
