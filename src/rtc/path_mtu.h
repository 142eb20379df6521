// Packetization-layer path MTU discovery for SCTP inside DTLS (RFC 8899, its
// SCTP form): probe packets of a HEARTBEAT chunk padded with a PAD chunk to the
// size tried, which the peer's SCTP stack answers with a small HEARTBEAT ACK
// that echoes our heartbeat information. A size counts as carried only once a
// probe of that size came back; until then, and on any path nobody probed,
// packets stay at the 1,200 bytes every WebRTC peer takes.
//
// PathMtuSearch is the search itself, with no clock or socket of its own: the
// owner calls Tick on a timer and Acked for each echoed probe. Not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"

namespace veltrane::rtc {

// The packet size that needs no probing.
inline constexpr size_t kBasePathMtu = 1200;

// A probe packet of exactly size bytes (a multiple of 4, at least 48) for the
// association with these ports and the peer's verification tag (as it stands in
// the common header), checksum included. nonce identifies it in the answer.
std::string SctpProbePacket(uint16_t srcPort, uint16_t dstPort, uint32_t peerTagRaw, size_t size,
                            uint32_t nonce);

// The size and nonce of a probe whose answer this SCTP packet carries: a
// HEARTBEAT ACK chunk echoing a probe's information, alone or bundled with other
// chunks. The peer's stack ignores such an echo (it is not one of its own
// heartbeats), so the packet still goes to it.
struct ProbeEcho {
  size_t Size = 0;
  uint32_t Nonce = 0;
};
std::optional<ProbeEcho> ParseProbeEcho(const uint8_t* data, size_t len);

class PathMtuSearch {
 public:
  // The sizes tried, smallest first (SCTP's 12-byte header comes on top): an
  // Ethernet path with room for DTLS and IPv6, a jumbo-frame path, and what one
  // DTLS record holds.
  static constexpr std::array<size_t, 3> kSteps = {1400, 8192, 16368};
  static constexpr int kMaxProbes = 3;                         // per size
  static constexpr auto kProbeWait = std::chrono::seconds(1);  // for each probe's answer
  static constexpr auto kConfirmEvery = std::chrono::seconds(30);
  static constexpr auto kRaiseAfter = std::chrono::seconds(600);

  struct Probe {
    size_t Size = 0;
    uint32_t Nonce = 0;
  };
  // Starts a search from the base size.
  explicit PathMtuSearch(base::TimePoint now);
  // The probe to send now, if any; may lower Mtu (the path stopped carrying it).
  std::optional<Probe> Tick(base::TimePoint now);
  // An echoed probe; true when Mtu rose.
  bool Acked(const ProbeEcho& echo, base::TimePoint now);
  size_t Mtu() const { return mtu_; }
  // When Tick next has something to do.
  base::TimePoint Due() const { return next_; }

 private:
  enum class Phase { kSearch, kSettled, kConfirm };
  std::optional<Probe> send(size_t size, base::TimePoint now);

  Phase phase_ = Phase::kSearch;
  size_t mtu_ = kBasePathMtu;
  size_t step_ = 0;             // the next size of kSteps to try
  int tries_ = 0;               // probes sent for the size being tried
  uint32_t nonce_ = 0;          // the probe waited for
  size_t probing_ = 0;          // its size; 0: none waited for
  base::TimePoint next_{};      // when Tick has something to do
  base::TimePoint searched_{};  // when the last search ended
};

}  // namespace veltrane::rtc
