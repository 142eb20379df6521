// Bulk framing: chunks carry a big-endian request id ahead of their data, and
// piece markers leave out a zero size.
#include "pcp/framing.h"

#include <gtest/gtest.h>

namespace veltrane::pcp {
namespace {

TEST(Framing, ChunksRoundTripWithABigEndianID) {
  auto msg = FrameChunk(0x01020304, "data");
  ASSERT_EQ(msg.size(), 8u);
  EXPECT_EQ(msg.substr(0, 4), std::string("\x01\x02\x03\x04", 4));
  for (uint32_t id : {0u, 1u, 0xFFFFFFFFu}) {
    const auto framed = FrameChunk(id, "xyz");  // the chunk's data points into it
    auto c = UnframeChunk(framed);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ID, id);
    EXPECT_EQ(c->Data, "xyz");
  }
  const std::string idOnly(4, '\0');
  auto empty = UnframeChunk(idOnly);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());
  EXPECT_FALSE(UnframeChunk("abc"));
  EXPECT_FALSE(UnframeChunk(""));
}

TEST(Framing, MarkersLeaveOutAZeroSize) {
  EXPECT_EQ(EncodePieceMarker({"piece", 7, 200000}),
            "{\"t\":\"piece\",\"requestId\":7,\"size\":200000}");
  EXPECT_EQ(EncodePieceMarker({"piece", 7, 0}), "{\"t\":\"piece\",\"requestId\":7}");
  EXPECT_EQ(EncodePieceMarker({"piece-end", 4294967295u, 0}),
            "{\"t\":\"piece-end\",\"requestId\":4294967295}");
  auto m = DecodePieceMarker("{\"t\":\"piece\",\"requestId\":9}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "piece");
  EXPECT_EQ(m->RequestID, 9u);
  EXPECT_EQ(m->Size, 0);
  for (const char* bad : {"{\"t\":\"piece\",\"requestId\":4294967296}", "[]", "{\"t\":1}",
                          "{\"t\":\"piece\",\"requestId\":-1}", "not json"}) {
    EXPECT_FALSE(DecodePieceMarker(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrane::pcp
