// The STUN binding codec of the network check (RFC 5389): binding requests out,
// messages in, and the XOR-MAPPED-ADDRESS that tells how a server saw us.
//
// Incoming packets come from the network and are hostile: every length is
// checked against the packet before anything is read, and nothing past the
// packet is touched. Decoded messages own their bytes.
// Pure functions (NewTransactionID reads the random source); thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrane::netcheck {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr size_t kStunHeaderSize = 20;
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;
inline constexpr uint16_t kStunXorMappedAddress = 0x0020;

using TransactionID = std::array<uint8_t, 12>;

struct StunAttribute {
  uint16_t Type = 0;
  std::vector<uint8_t> Value;  // without the padding
};

struct StunMessage {
  uint16_t Type = 0;
  TransactionID Transaction{};
  std::vector<StunAttribute> Attributes;  // in packet order

  // The first attribute of the type, or nullptr.
  const StunAttribute* Find(uint16_t type) const;
};

// 96 bits from the cryptographic random source.
TransactionID NewTransactionID();

// A binding request with the transaction id and no attributes.
std::array<uint8_t, kStunHeaderSize> EncodeBindingRequest(const TransactionID& id);

// Decodes one STUN message that fills the whole packet. Fails (kInvalid) when the
// packet is shorter than a header, the first two bits are set, the cookie is not
// the magic cookie, the length is not a multiple of 4 or not the packet's, or an
// attribute (with its padding) runs past the end.
base::Result<StunMessage> DecodeStun(std::span<const uint8_t> packet);

// The message's XOR-MAPPED-ADDRESS as "a.b.c.d:port" or "[v6]:port". Fails
// (kInvalid) when it is missing, its family is neither IPv4 nor IPv6, or its
// length does not fit the family.
base::Result<std::string> XorMappedAddress(const StunMessage& m);

}  // namespace veltrane::netcheck
