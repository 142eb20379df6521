#include "rtc/outbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace veltrane::rtc {
namespace {

std::string Datagram(size_t len, int seed) {
  std::string d(len, '\0');
  for (size_t i = 0; i < len; i++) d[i] = static_cast<char>(seed * 31 + i * 7);
  return d;
}

// A sending socket and a receiving one on loopback, and an outbox routed from
// the first to the second; what the agent path would send is recorded.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx_, 0);
    ASSERT_GE(tx_, 0);
    int buf = 4 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len);
    std::memcpy(&to_, &a, sizeof a);
    outbox_ = std::make_shared<Outbox>([this](const uint8_t* p, size_t n) {
      viaAgent_.emplace_back(reinterpret_cast<const char*>(p), n);
    });
  }
  void TearDown() override {
    close(rx_);
    close(tx_);
  }

  void Route() { outbox_->SetRoute(tx_, to_, sizeof(sockaddr_in)); }
  void Send(const std::string& d) {
    outbox_->Send(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  }

  // Datagrams that arrive within the wait, in order.
  std::vector<std::string> Received(size_t want, int waitMs = 2000) {
    std::vector<std::string> got;
    char buf[70000];
    while (got.size() < want) {
      pollfd p = {rx_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) break;
      ssize_t n = recv(rx_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int rx_ = -1, tx_ = -1;
  sockaddr_storage to_ = {};
  std::shared_ptr<Outbox> outbox_;
  std::vector<std::string> viaAgent_;
};

// Mixed sizes in one batch: runs of equal datagrams leave together, but every
// datagram arrives alone, whole and in order. More than one send's worth of
// segments (64) is split.
TEST_F(OutboxTest, BatchKeepsEveryDatagramAndTheOrder) {
  Route();
  std::vector<std::string> sent;
  std::vector<size_t> sizes = {1237, 1237, 1237, 1237, 1237, 500, 1237,
                               1237, 1237, 1300, 60,   60,   1};
  // Above one send's 64 segments, yet within a default receive buffer.
  for (int i = 0; i < 70; i++) sizes.push_back(1237);
  sizes.push_back(700);
  {
    OutputBatch batch;
    for (size_t i = 0; i < sizes.size(); i++) {
      sent.push_back(Datagram(sizes[i], static_cast<int>(i)));
      Send(sent.back());
    }
    EXPECT_TRUE(Received(1, 50).empty()) << "left before the batch ended";
  }
  EXPECT_EQ(Received(sent.size()), sent);
  EXPECT_TRUE(viaAgent_.empty());
}

TEST_F(OutboxTest, OutsideABatchADatagramLeavesAtOnce) {
  Route();
  Send(Datagram(1237, 1));
  EXPECT_EQ(Received(1), std::vector<std::string>{Datagram(1237, 1)});
  {
    OutputBatch outer;
    {
      OutputBatch inner;
      Send(Datagram(1237, 2));
    }
    EXPECT_TRUE(Received(1, 50).empty()) << "an inner batch flushed";
  }
  EXPECT_EQ(Received(1), std::vector<std::string>{Datagram(1237, 2)});
}

TEST_F(OutboxTest, WithoutARouteTheAgentSendsAndCloseDropsTheRest) {
  {
    OutputBatch batch;
    Send(Datagram(100, 1));
    Send(Datagram(200, 2));
    EXPECT_TRUE(viaAgent_.empty());
  }
  EXPECT_EQ(viaAgent_, (std::vector<std::string>{Datagram(100, 1), Datagram(200, 2)}));

  // A route that is cleared again: back to the agent.
  Route();
  outbox_->ClearRoute();
  Send(Datagram(300, 3));
  EXPECT_EQ(viaAgent_.size(), 3u);
  EXPECT_TRUE(Received(1, 50).empty());

  // Close sends what was queued before it, and nothing after.
  Route();
  {
    OutputBatch batch;
    Send(Datagram(400, 4));
    outbox_->Close();
    Send(Datagram(500, 5));
  }
  Send(Datagram(600, 6));
  EXPECT_EQ(Received(3, 200), std::vector<std::string>{Datagram(400, 4)});
  EXPECT_EQ(viaAgent_.size(), 3u);
}

}  // namespace
}  // namespace veltrane::rtc
