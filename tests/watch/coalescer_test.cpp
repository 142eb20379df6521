#include "watch/coalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace veltrane::watch {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

// Runs Coalesce on its own thread for the lifetime of the fixture.
class CoalesceTest : public ::testing::Test {
 protected:
  void Run(base::Duration window) {
    thread_ = std::thread([this, window] { Coalesce(ctx_, in_, out_, window); });
  }
  void TearDown() override {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // The next delivered batch, giving up after a generous limit.
  std::optional<Batch> Next() { return out_.PopUntil(bg_, base::Clock::now() + 10s); }

  base::Ctx bg_ = base::Context::Background();
  base::Ctx ctx_ = base::Context::WithCancel(bg_);
  base::BoundedQueue<Batch> in_{4};
  base::BoundedQueue<Batch> out_{4};
  std::thread thread_;
};

TEST_F(CoalesceTest, MergesOneWindowIntoOneSortedBatch) {
  in_.Offer({{"b", "a"}, false});
  in_.Offer({{"a", "c"}, true});
  in_.Offer({{"b"}, false});
  Run(200ms);
  auto got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"a", "b", "c"}));
  EXPECT_TRUE(got->Rescan);

  // A later batch starts a new round; the rescan flag does not stick.
  in_.Offer({{"z"}, false});
  got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"z"}));
  EXPECT_FALSE(got->Rescan);
}

TEST_F(CoalesceTest, ClosedInputDeliversAtOnceThenClosesTheStream) {
  in_.Offer({{"x"}, false});
  in_.Close();
  Run(1h);  // the window would never end by itself
  auto got = Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Paths, (Paths{"x"}));
  EXPECT_FALSE(Next());
  EXPECT_TRUE(out_.Closed());
}

TEST_F(CoalesceTest, EndedContextClosesTheStreamAndDropsTheRound) {
  in_.Offer({{"x"}, false});
  Run(1h);
  ctx_->Cancel();
  thread_.join();
  EXPECT_TRUE(out_.Closed());
  EXPECT_EQ(out_.Size(), 0u);
}

TEST_F(CoalesceTest, WaitsForTheConsumerWhenTheStreamIsFull) {
  Run(0ms);
  // One round per batch: each is delivered before the next arrives.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(in_.Push(bg_, {{std::to_string(i)}, false}));
    while (in_.Size() != 0 && out_.Size() < 4) std::this_thread::sleep_for(1ms);
  }
  // The stream holds 4; the rest wait upstream, nothing is lost.
  Paths seen;
  while (seen.size() < 6) {
    auto got = Next();
    ASSERT_TRUE(got) << "lost after " << seen.size();
    seen.insert(seen.end(), got->Paths.begin(), got->Paths.end());
  }
  EXPECT_EQ(seen, (Paths{"0", "1", "2", "3", "4", "5"}));
}

}  // namespace
}  // namespace veltrane::watch
