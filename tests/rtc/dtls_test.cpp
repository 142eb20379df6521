#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::rtc {
namespace {

using Packets = std::deque<std::string>;

// Two endpoints of this process (so each knows the other's fingerprint) whose
// datagrams are collected instead of sent.
struct Pair {
  Packets ToServer, ToClient;
  Dtls Client{true, LocalFingerprint(), [this](const uint8_t* p, size_t n) {
                ToServer.emplace_back(reinterpret_cast<const char*>(p), n);
              }};
  Dtls Server{false, LocalFingerprint(), [this](const uint8_t* p, size_t n) {
                ToClient.emplace_back(reinterpret_cast<const char*>(p), n);
              }};
  std::vector<std::string> Got;  // what the server decrypted

  void Feed(Dtls& to, Packets& q) {
    while (!q.empty()) {
      std::string d = std::move(q.front());
      q.pop_front();
      auto st = to.Receive(reinterpret_cast<const uint8_t*>(d.data()), d.size(),
                           [this](const uint8_t* p, size_t n) {
                             Got.emplace_back(reinterpret_cast<const char*>(p), n);
                           });
      ASSERT_TRUE(st) << st.error().Text();
    }
  }
  void Handshake() {
    Client.Start();
    for (int round = 0; round < 10 && !(Client.Connected() && Server.Connected()); round++) {
      Feed(Server, ToServer);
      Feed(Client, ToClient);
    }
    ASSERT_TRUE(Client.Connected() && Server.Connected());
    ToServer.clear();
  }
};

std::string Message(size_t len, int seed) {
  std::string m(len, '\0');
  for (size_t i = 0; i < len; i++) m[i] = static_cast<char>(seed * 13 + i * 5);
  return m;
}

// A read of the socket may hand over many datagrams joined end to end (the
// kernel's receive offload keeps a segmented send together), possibly with a
// packet of another protocol, or a cut one, at the end. Every whole record is
// decrypted, in order; nothing after the records is taken for one.
TEST(Dtls, JoinedDatagramsAreTakenRecordByRecord) {
  struct Case {
    const char* Name;
    std::string Tail;
    size_t Cut;  // bytes cut off the last record
  };
  const std::string stun =
      std::string("\x00\x01\x00\x08\x21\x12\xa4\x42", 8) + std::string(20, 'x');
  for (const Case& c : {Case{"records only", "", 0}, Case{"a STUN packet after them", stun, 0},
                        Case{"the last record cut short", "", 7}}) {
    SCOPED_TRACE(c.Name);
    Pair p;
    p.Handshake();
    std::vector<std::string> sent;
    for (int i = 0; i < 40; i++) {
      sent.push_back(Message(i == 39 ? 300 : 1100, i));
      ASSERT_TRUE(
          p.Client.Send(reinterpret_cast<const uint8_t*>(sent.back().data()), sent.back().size()));
    }
    ASSERT_EQ(p.ToServer.size(), 40u);
    std::string joined;
    for (const auto& d : p.ToServer) joined += d;
    joined.resize(joined.size() - c.Cut);
    joined += c.Tail;
    p.ToServer = {joined};
    p.Feed(p.Server, p.ToServer);
    if (c.Cut > 0) sent.pop_back();
    // Compared whole, reported by count (the messages are long).
    EXPECT_TRUE(p.Got == sent) << p.Got.size() << " messages decrypted of " << sent.size();
  }
}

}  // namespace
}  // namespace veltrane::rtc
