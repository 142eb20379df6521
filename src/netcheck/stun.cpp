#include "netcheck/stun.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/random.h"
#include "netcheck/host_port.h"

namespace veltrane::netcheck {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void Put16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b + 2, static_cast<uint16_t>(v));
}

std::unexpected<base::Error> Invalid(std::string why) {
  return base::Fail("stun: " + why, base::ErrorKind::kInvalid);
}

}  // namespace

const StunAttribute* StunMessage::Find(uint16_t type) const {
  auto it = std::find_if(Attributes.begin(), Attributes.end(),
                         [type](const StunAttribute& a) { return a.Type == type; });
  return it == Attributes.end() ? nullptr : &*it;
}

TransactionID NewTransactionID() {
  std::string bytes = base::RandomBytes(sizeof(TransactionID));
  TransactionID id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::array<uint8_t, kStunHeaderSize> EncodeBindingRequest(const TransactionID& id) {
  std::array<uint8_t, kStunHeaderSize> out{};
  Put16(out.data(), kStunBindingRequest);
  Put16(out.data() + 2, 0);
  Put32(out.data() + 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

base::Result<StunMessage> DecodeStun(std::span<const uint8_t> packet) {
  if (packet.size() < kStunHeaderSize) return Invalid("message shorter than a header");
  StunMessage m;
  m.Type = Get16(packet, 0);
  if (m.Type & 0xC000) return Invalid("not a STUN message");
  size_t length = Get16(packet, 2);
  if (Get32(packet, 4) != kStunMagicCookie) return Invalid("no magic cookie");
  if (length % 4 != 0) return Invalid("length not a multiple of 4");
  if (length != packet.size() - kStunHeaderSize) return Invalid("length does not match packet");
  std::copy_n(packet.begin() + 8, m.Transaction.size(), m.Transaction.begin());
  size_t at = kStunHeaderSize;
  while (at < packet.size()) {
    // The remaining length is a multiple of 4, so a whole attribute header fits.
    StunAttribute a;
    a.Type = Get16(packet, at);
    size_t len = Get16(packet, at + 2);
    size_t padded = (len + 3) / 4 * 4;
    at += 4;
    if (padded > packet.size() - at) return Invalid("attribute past the end of the message");
    a.Value.assign(packet.begin() + at, packet.begin() + at + len);
    m.Attributes.push_back(std::move(a));
    at += padded;
  }
  return m;
}

base::Result<std::string> XorMappedAddress(const StunMessage& m) {
  const StunAttribute* a = m.Find(kStunXorMappedAddress);
  if (a == nullptr) return Invalid("no XOR-MAPPED-ADDRESS");
  std::span<const uint8_t> v = a->Value;
  if (v.size() < 4) return Invalid("XOR-MAPPED-ADDRESS too short");
  uint16_t port = Get16(v, 2) ^ static_cast<uint16_t>(kStunMagicCookie >> 16);
  // The address is XORed with the cookie followed by the transaction id.
  std::array<uint8_t, 16> mask{};
  Put32(mask.data(), kStunMagicCookie);
  std::copy(m.Transaction.begin(), m.Transaction.end(), mask.begin() + 4);
  std::array<uint8_t, 16> addr{};
  int family;
  size_t addrLen;
  switch (v[1]) {
    case kFamilyIPv4:
      family = AF_INET;
      addrLen = 4;
      break;
    case kFamilyIPv6:
      family = AF_INET6;
      addrLen = 16;
      break;
    default:
      return Invalid("XOR-MAPPED-ADDRESS of unknown family " + std::to_string(v[1]));
  }
  if (v.size() != 4 + addrLen) return Invalid("XOR-MAPPED-ADDRESS length does not fit its family");
  for (size_t i = 0; i < addrLen; i++) addr[i] = v[4 + i] ^ mask[i];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr.data(), text, sizeof text) == nullptr)
    return Invalid("XOR-MAPPED-ADDRESS not printable");
  return JoinHostPort(text, std::to_string(port));
}

}  // namespace veltrane::netcheck
