#include "rtc/path_mtu.h"

#include <cstring>

#include "rtc/crc32c.h"

namespace veltrane::rtc {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr uint8_t kHeartbeat = 4, kHeartbeatAck = 5, kPad = 0x84;
constexpr uint16_t kHeartbeatInfo = 1;
// The heartbeat information of a probe: a mark, the probe's size and its nonce.
constexpr char kMark[8] = {'v', 't', '-', 'p', 'm', 't', 'u', '1'};
constexpr size_t kInfo = sizeof kMark + 4 + 4;
constexpr size_t kHeartbeatChunk = 4 + 4 + kInfo;  // chunk header, parameter header, info

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::string SctpProbePacket(uint16_t srcPort, uint16_t dstPort, uint32_t peerTagRaw, size_t size,
                            uint32_t nonce) {
  constexpr size_t kMin = kCommonHeader + kHeartbeatChunk + 4;
  if (size < kMin) size = kMin;
  size &= ~size_t{3};
  std::string p(size, '\0');
  Put16(p, 0, srcPort);
  Put16(p, 2, dstPort);
  std::memcpy(p.data() + 4, &peerTagRaw, 4);
  size_t at = kCommonHeader;
  p[at] = static_cast<char>(kHeartbeat);
  Put16(p, at + 2, static_cast<uint16_t>(kHeartbeatChunk));
  Put16(p, at + 4, kHeartbeatInfo);
  Put16(p, at + 6, static_cast<uint16_t>(4 + kInfo));
  std::memcpy(p.data() + at + 8, kMark, sizeof kMark);
  Put32(p, at + 8 + sizeof kMark, static_cast<uint32_t>(size));
  Put32(p, at + 12 + sizeof kMark, nonce);
  at += kHeartbeatChunk;
  // The PAD chunk's type tells a receiver to skip it silently; its length fills
  // the packet to the size tried.
  p[at] = static_cast<char>(kPad);
  Put16(p, at + 2, static_cast<uint16_t>(size - at));
  SealSctpPacket(reinterpret_cast<uint8_t*>(p.data()), p.size());
  return p;
}

std::optional<ProbeEcho> ParseProbeEcho(const uint8_t* data, size_t len) {
  // The peer's stack may bundle the echo with other chunks (a SACK, data).
  for (size_t at = kCommonHeader; at + 4 <= len;) {
    const uint8_t* c = data + at;
    const size_t clen = Get16(c + 2);
    if (clen < 4 || clen > len - at) break;
    if (c[0] == kHeartbeatAck && clen == kHeartbeatChunk && Get16(c + 4) == kHeartbeatInfo &&
        Get16(c + 6) == 4 + kInfo && std::memcmp(c + 8, kMark, sizeof kMark) == 0) {
      return ProbeEcho{Get32(c + 8 + sizeof kMark), Get32(c + 12 + sizeof kMark)};
    }
    at += (clen + 3) & ~size_t{3};
  }
  return std::nullopt;
}

PathMtuSearch::PathMtuSearch(base::TimePoint now) : next_(now), searched_(now) {}

std::optional<PathMtuSearch::Probe> PathMtuSearch::send(size_t size, base::TimePoint now) {
  tries_++;
  probing_ = size;
  nonce_++;
  next_ = now + kProbeWait;
  return Probe{size, nonce_};
}

std::optional<PathMtuSearch::Probe> PathMtuSearch::Tick(base::TimePoint now) {
  if (now < next_) return std::nullopt;
  switch (phase_) {
    case Phase::kSearch:
      if (probing_ != 0 && tries_ < kMaxProbes) return send(probing_, now);
      if (probing_ == 0 && step_ < kSteps.size()) {
        tries_ = 0;
        return send(kSteps[step_], now);
      }
      // The size tried never came back (or every size did): the search ends here.
      probing_ = 0;
      phase_ = Phase::kSettled;
      searched_ = now;
      next_ = now + kConfirmEvery;
      return std::nullopt;
    case Phase::kSettled:
      if (step_ < kSteps.size() && now - searched_ >= kRaiseAfter) {
        // A path may have grown (another route, a larger MTU): try upwards again.
        phase_ = Phase::kSearch;
        tries_ = 0;
        return send(kSteps[step_], now);
      }
      if (mtu_ == kBasePathMtu) {
        next_ = now + kConfirmEvery;
        return std::nullopt;
      }
      phase_ = Phase::kConfirm;
      tries_ = 0;
      return send(mtu_, now);
    case Phase::kConfirm:
      if (tries_ < kMaxProbes) return send(mtu_, now);
      // The path no longer carries the size in use: back to the base size, and a
      // new search later.
      mtu_ = kBasePathMtu;
      step_ = 0;
      probing_ = 0;
      phase_ = Phase::kSettled;
      searched_ = now;
      next_ = now + kConfirmEvery;
      return std::nullopt;
  }
  return std::nullopt;
}

bool PathMtuSearch::Acked(const ProbeEcho& echo, base::TimePoint now) {
  if (probing_ == 0 || echo.Nonce != nonce_ || echo.Size != probing_) return false;
  probing_ = 0;
  tries_ = 0;
  if (phase_ == Phase::kConfirm) {
    phase_ = Phase::kSettled;
    next_ = now + kConfirmEvery;
    return false;
  }
  const bool rose = echo.Size > mtu_;
  if (rose) mtu_ = echo.Size;
  step_++;
  next_ = now;  // the next size at once
  return rose;
}

}  // namespace veltrane::rtc
