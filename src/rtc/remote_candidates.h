// Which of the peer's ICE candidates a connection takes.
//
// Every remote candidate becomes connectivity checks that we send, so a peer (or
// whoever speaks for it in signalling) could otherwise point our checks at any
// number of ports and hosts. A connection takes a bounded number of candidates
// per ICE session, counting those in the description and the trickled ones, and
// only on addresses that a check can reach. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrane::rtc {

// Candidates taken from the peer per ICE session. Browsers announce a handful
// per interface and relay, far below this.
inline constexpr size_t kMaxRemoteCandidates = 50;

// Whether to hand the candidate line ("candidate:...") to the ICE agent when
// `taken` candidates of this ICE session already were: no when the limit is
// reached, when it is not UDP (we gather no TCP candidates), or when its address
// is not a unicast IP literal that a check can reach (link-local, multicast,
// broadcast, unspecified, names).
bool TakeRemoteCandidate(std::string_view line, size_t taken);

}  // namespace veltrane::rtc
