// Which of the peer's ICE candidates a connection takes.
//
// Every remote candidate becomes connectivity checks that we send, so a peer (or
// whoever speaks for it in signalling) could otherwise point our checks at any
// number of ports and hosts. A connection takes a bounded number of candidates
// per ICE session, counting those in the description and the trickled ones, and
// only on addresses that a check can reach. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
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

// The name to look up when the candidate would be taken but for its address being
// a browser's mDNS name ("<uuid>.local", IsBrowserMdnsName): under the limit and
// UDP. Empty for every other line, names of other forms included. The resolved
// line (WithAddress) still goes through TakeRemoteCandidate.
std::string MdnsCandidateName(std::string_view line, size_t taken);

// The candidate line with its connection address replaced; empty when the line has
// no address field.
std::string WithAddress(std::string_view line, std::string_view address);

}  // namespace veltrane::rtc
