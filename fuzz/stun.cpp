// STUN answers to the network check, which come from the network: the decoder must
// stay inside the packet, a decoded message laid out again must decode the same,
// and the mapped address it reports must be the one the attribute's bytes hold.
// The input also goes through the host-and-port splitting that names servers and
// reported addresses.
#include "netcheck/stun.h"

#include <arpa/inet.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "netcheck/host_port.h"

namespace {

using namespace veltrane;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The message as a sender lays it out: header, then each attribute padded to 4 bytes.
std::vector<uint8_t> Layout(const netcheck::StunMessage& m) {
  std::vector<uint8_t> out;
  Put16(out, m.Type);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(netcheck::kStunMagicCookie >> 16));
  Put16(out, static_cast<uint16_t>(netcheck::kStunMagicCookie));
  out.insert(out.end(), m.Transaction.begin(), m.Transaction.end());
  for (const auto& a : m.Attributes) {
    Put16(out, a.Type);
    Put16(out, static_cast<uint16_t>(a.Value.size()));
    out.insert(out.end(), a.Value.begin(), a.Value.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
  }
  size_t length = out.size() - netcheck::kStunHeaderSize;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  return out;
}

// The reported address XORed back must give the attribute's bytes.
void MappedAddress(const netcheck::StunMessage& m, const std::string& text) {
  auto hp = netcheck::SplitHostPort(text);
  FUZZ_CHECK(hp.has_value());
  const auto& v = m.Find(netcheck::kStunXorMappedAddress)->Value;
  uint8_t mask[16];
  for (int i = 0; i < 4; i++)
    mask[i] = static_cast<uint8_t>(netcheck::kStunMagicCookie >> (24 - 8 * i));
  std::copy(m.Transaction.begin(), m.Transaction.end(), mask + 4);
  uint8_t addr[16];
  size_t len = v[1] == 1 ? 4 : 16;
  FUZZ_CHECK(inet_pton(len == 4 ? AF_INET : AF_INET6, hp->Host.c_str(), addr) == 1);
  FUZZ_CHECK(v.size() == 4 + len);
  for (size_t i = 0; i < len; i++) FUZZ_CHECK((addr[i] ^ mask[i]) == v[4 + i]);
  unsigned port = static_cast<unsigned>((v[2] << 8 | v[3]) ^ (netcheck::kStunMagicCookie >> 16));
  FUZZ_CHECK(hp->Port == std::to_string(port));
}

void HostPort(std::string_view text) {
  auto hp = netcheck::SplitHostPort(text);
  if (!hp) return;
  auto again = netcheck::SplitHostPort(netcheck::JoinHostPort(hp->Host, hp->Port));
  FUZZ_CHECK(again && again->Host == hp->Host && again->Port == hp->Port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostPort(fuzz::Text(data, size));
  auto m = netcheck::DecodeStun(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  size_t bytes = netcheck::kStunHeaderSize;
  for (const auto& a : m->Attributes) bytes += 4 + (a.Value.size() + 3) / 4 * 4;
  FUZZ_CHECK(bytes == size);
  auto again = netcheck::DecodeStun(Layout(*m));
  FUZZ_CHECK(again && again->Type == m->Type && again->Transaction == m->Transaction);
  FUZZ_CHECK(again->Attributes.size() == m->Attributes.size());
  for (size_t i = 0; i < m->Attributes.size(); i++) {
    FUZZ_CHECK(again->Attributes[i].Type == m->Attributes[i].Type &&
               again->Attributes[i].Value == m->Attributes[i].Value);
  }
  if (auto mapped = netcheck::XorMappedAddress(*m)) MappedAddress(*m, *mapped);
  return 0;
}
