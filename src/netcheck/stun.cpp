#include "netcheck/stun.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/random.h"
#include "netcheck/host_port.h"

namespace veltrane::netcheck {
namespace {

constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put16(uint8_t* b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b + 2, static_cast<uint16_t>(v));
}

std::unexpected<base::Error> invalid(std::string why) {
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
  put16(out.data(), kStunBindingRequest);
  put16(out.data() + 2, 0);
  put32(out.data() + 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

base::Result<StunMessage> DecodeStun(std::span<const uint8_t> packet) {
  if (packet.size() < kStunHeaderSize) return invalid("message shorter than a header");
  StunMessage m;
  m.Type = get16(packet, 0);
  if (m.Type & 0xC000) return invalid("not a STUN message");
  size_t length = get16(packet, 2);
  if (get32(packet, 4) != kStunMagicCookie) return invalid("no magic cookie");
  if (length % 4 != 0) return invalid("length not a multiple of 4");
  if (length != packet.size() - kStunHeaderSize) return invalid("length does not match packet");
  std::copy_n(packet.begin() + 8, m.Transaction.size(), m.Transaction.begin());
  size_t at = kStunHeaderSize;
  while (at < packet.size()) {
    // The remaining length is a multiple of 4, so a whole attribute header fits.
    StunAttribute a;
    a.Type = get16(packet, at);
    size_t len = get16(packet, at + 2);
    size_t padded = (len + 3) / 4 * 4;
    at += 4;
    if (padded > packet.size() - at) return invalid("attribute past the end of the message");
    a.Value.assign(packet.begin() + at, packet.begin() + at + len);
    m.Attributes.push_back(std::move(a));
    at += padded;
  }
  return m;
}

base::Result<std::string> XorMappedAddress(const StunMessage& m) {
  const StunAttribute* a = m.Find(kStunXorMappedAddress);
  if (a == nullptr) return invalid("no XOR-MAPPED-ADDRESS");
  std::span<const uint8_t> v = a->Value;
  if (v.size() < 4) return invalid("XOR-MAPPED-ADDRESS too short");
  uint16_t port = get16(v, 2) ^ static_cast<uint16_t>(kStunMagicCookie >> 16);
  // The address is XORed with the cookie followed by the transaction id.
  std::array<uint8_t, 16> mask{};
  put32(mask.data(), kStunMagicCookie);
  std::copy(m.Transaction.begin(), m.Transaction.end(), mask.begin() + 4);
  std::array<uint8_t, 16> addr{};
  int family;
  size_t addr_len;
  switch (v[1]) {
    case kFamilyIPv4:
      family = AF_INET;
      addr_len = 4;
      break;
    case kFamilyIPv6:
      family = AF_INET6;
      addr_len = 16;
      break;
    default:
      return invalid("XOR-MAPPED-ADDRESS of unknown family " + std::to_string(v[1]));
  }
  if (v.size() != 4 + addr_len) return invalid("XOR-MAPPED-ADDRESS length does not fit its family");
  for (size_t i = 0; i < addr_len; i++) addr[i] = v[4 + i] ^ mask[i];
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr.data(), text, sizeof text) == nullptr)
    return invalid("XOR-MAPPED-ADDRESS not printable");
  return JoinHostPort(text, std::to_string(port));
}

}  // namespace veltrane::netcheck
