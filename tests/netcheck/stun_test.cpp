// The STUN binding codec: the request we send, and decoding of what comes back,
// including packets written to hurt a careless decoder.
#include "netcheck/stun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace veltrane::netcheck {
namespace {

using Bytes = std::vector<uint8_t>;

const TransactionID kID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The success responses of RFC 5769 (2.2 and 2.3): SOFTWARE, XOR-MAPPED-ADDRESS
// (192.0.2.1:32853, and 2001:db8:1234:5678:11:2233:4455:6677 port 32853),
// MESSAGE-INTEGRITY and FINGERPRINT. Integrity is not checked by this decoder.
Bytes Ipv4Response() {
  return {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
          0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
          0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
          0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
          0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
          0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
}

Bytes Ipv6Response() {
  Bytes b = {0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc,
             0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65,
             0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00,
             0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
             0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14};
  Bytes integrity(20, 0x5a);
  Bytes fingerprint = {0x80, 0x28, 0x00, 0x04, 0xa3, 0x82, 0x95, 0x4e};
  b.insert(b.end(), integrity.begin(), integrity.end());
  b.insert(b.end(), fingerprint.begin(), fingerprint.end());
  return b;
}

// Offset of the XOR-MAPPED-ADDRESS attribute header in both responses.
constexpr size_t kXorAt = 36;

TEST(StunTest, BindingRequest) {
  auto req = EncodeBindingRequest(kID);
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  want.insert(want.end(), kID.begin(), kID.end());
  EXPECT_EQ(Bytes(req.begin(), req.end()), want);
  auto back = DecodeStun(req);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, kStunBindingRequest);
  EXPECT_EQ(back->Transaction, kID);
  EXPECT_TRUE(back->Attributes.empty());
  EXPECT_NE(NewTransactionID(), NewTransactionID());
}

TEST(StunTest, DecodesResponses) {
  struct Case {
    const char* Name;
    Bytes Packet;
    const char* Mapped;
  };
  const Case cases[] = {{"IPv4", Ipv4Response(), "192.0.2.1:32853"},
                        {"IPv6", Ipv6Response(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const Case& c : cases) {
    auto m = DecodeStun(c.Packet);
    ASSERT_TRUE(m) << c.Name << ": " << m.error().Text();
    EXPECT_EQ(m->Type, kStunBindingSuccess) << c.Name;
    EXPECT_EQ(m->Transaction, kID) << c.Name;
    ASSERT_EQ(m->Attributes.size(), 4u) << c.Name;
    EXPECT_EQ(m->Attributes[0].Type, 0x8022) << c.Name;
    // The 11-byte SOFTWARE value comes without its padding.
    EXPECT_EQ(std::string(m->Attributes[0].Value.begin(), m->Attributes[0].Value.end()),
              "test vector")
        << c.Name;
    auto mapped = XorMappedAddress(*m);
    ASSERT_TRUE(mapped) << c.Name << ": " << mapped.error().Text();
    EXPECT_EQ(*mapped, c.Mapped) << c.Name;
  }
}

// A mutation of a good response that must not decode.
TEST(StunTest, RefusesHostilePackets) {
  struct Case {
    const char* Name;
    std::function<void(Bytes&)> Spoil;
  };
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"shorter than a header", [](Bytes& b) { b.resize(19); }},
      {"header only, length says more", [](Bytes& b) { b.resize(20); }},
      {"truncated in an attribute", [](Bytes& b) { b.erase(b.end() - 2, b.end()); }},
      {"truncated at an attribute boundary", [](Bytes& b) { b.erase(b.end() - 8, b.end()); }},
      {"trailing bytes",
       [](Bytes& b) {
         b.insert(b.end(), {0, 0, 0, 0});
       }},
      {"wrong cookie", [](Bytes& b) { b[7] ^= 0x01; }},
      {"classic message without cookie", [](Bytes& b) { b[4] = b[5] = b[6] = b[7] = 0; }},
      {"first bits set", [](Bytes& b) { b[0] |= 0xc0; }},
      {"length not a multiple of 4",
       [](Bytes& b) {
         b[3] = static_cast<uint8_t>(b[3] + 2);
         b.insert(b.end(), {0, 0});
       }},
      {"length beyond the packet", [](Bytes& b) { b[3] = static_cast<uint8_t>(b[3] + 4); }},
      {"length huge", [](Bytes& b) { b[2] = b[3] = 0xff; }},
      {"attribute length past the end", [](Bytes& b) { b[kXorAt + 2] = 0x01; }},
      {"attribute length 0xffff", [](Bytes& b) { b[kXorAt + 2] = b[kXorAt + 3] = 0xff; }},
      {"last attribute's padding past the end", [](Bytes& b) { b[b.size() - 5] = 0x05; }},
  };
  for (const Bytes& good : {Ipv4Response(), Ipv6Response()}) {
    ASSERT_TRUE(DecodeStun(good));
    for (const Case& c : cases) {
      Bytes b = good;
      c.Spoil(b);
      // A copy of exactly the packet's size, so that a read past it is caught by
      // the sanitizer build.
      auto exact = std::make_unique<uint8_t[]>(b.size());
      std::copy(b.begin(), b.end(), exact.get());
      auto m = DecodeStun(std::span<const uint8_t>(exact.get(), b.size()));
      ASSERT_FALSE(m) << c.Name;
      EXPECT_EQ(m.error().Kind(), base::ErrorKind::kInvalid) << c.Name;
    }
  }
}

// Every prefix of a good packet fails (its length no longer matches), and every
// single-byte change either decodes or fails cleanly.
TEST(StunTest, PrefixesAndByteFlips) {
  Bytes good = Ipv6Response();
  for (size_t n = 0; n < good.size(); n++) {
    auto exact = std::make_unique<uint8_t[]>(n);
    std::copy_n(good.begin(), n, exact.get());
    EXPECT_FALSE(DecodeStun(std::span<const uint8_t>(exact.get(), n))) << n;
  }
  int decoded = 0;
  for (size_t i = 0; i < good.size(); i++) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes b = good;
      b[i] ^= flip;
      auto m = DecodeStun(b);
      if (!m) continue;
      decoded++;
      auto mapped = XorMappedAddress(*m);
      if (mapped) {
        EXPECT_FALSE(mapped->empty());
      }
    }
  }
  // Flips inside attribute values leave the message well formed.
  EXPECT_GT(decoded, 0);
}

// A decoded message with one XOR-MAPPED-ADDRESS value.
StunMessage WithMapped(Bytes value) {
  StunMessage m;
  m.Type = kStunBindingSuccess;
  m.Transaction = kID;
  m.Attributes.push_back({0x8022, {'x'}});
  m.Attributes.push_back({kStunXorMappedAddress, std::move(value)});
  return m;
}

TEST(StunTest, XorMappedAddressValues) {
  struct Case {
    const char* Name;
    std::optional<StunMessage> Msg;
    const char* Want;  // nullptr: an error
  };
  const Bytes v4 = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  Bytes v6 = {0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3,
              0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
  Bytes wrongFamily = v4;
  wrongFamily[1] = 0x03;
  Bytes v4LongAsV6 = v6;
  v4LongAsV6[1] = 0x01;
  Bytes v6Short = v4;
  v6Short[1] = 0x02;
  StunMessage none;
  none.Transaction = kID;
  const Case cases[] = {
      {"IPv4", WithMapped(v4), "192.0.2.1:32853"},
      {"IPv6", WithMapped(v6), "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"missing", none, nullptr},
      {"wrong family", WithMapped(wrongFamily), nullptr},
      {"family 0", WithMapped({0x00, 0x00, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}), nullptr},
      {"IPv4 family with IPv6 length", WithMapped(v4LongAsV6), nullptr},
      {"IPv6 family with IPv4 length", WithMapped(v6Short), nullptr},
      {"IPv4 cut short", WithMapped({0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12}), nullptr},
      {"only three bytes", WithMapped({0x00, 0x01, 0xa1}), nullptr},
      {"empty", WithMapped({}), nullptr},
  };
  for (const Case& c : cases) {
    auto got = XorMappedAddress(*c.Msg);
    if (c.Want == nullptr) {
      ASSERT_FALSE(got) << c.Name << " gave " << *got;
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid) << c.Name;
    } else {
      ASSERT_TRUE(got) << c.Name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.Want) << c.Name;
    }
  }
  // The IPv6 address depends on the transaction id; another id gives another address.
  StunMessage other = WithMapped(v6);
  other.Transaction[0] ^= 0xff;
  auto got = XorMappedAddress(other);
  ASSERT_TRUE(got);
  EXPECT_NE(*got, "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
}

}  // namespace
}  // namespace veltrane::netcheck
