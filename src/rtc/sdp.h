// Session descriptions for data-channel-only WebRTC sessions: reading the parts of
// a remote description that the transport needs, and writing our own.
//
// One "application" media section carries everything: ICE credentials, the DTLS
// fingerprint and role, and the SCTP port and message size. Both the current
// form ("UDP/DTLS/SCTP webrtc-datachannel" with a=sctp-port) and the older one
// ("DTLS/SCTP 5000" with a=sctpmap) are read; answers mirror the offer's form.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::rtc {

// Largest description accepted from a peer.
inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
// The message size a peer may send when its description names none.
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;

struct RemoteSession {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  std::string fingerprint;   // sha-256, upper-case hex pairs joined with ':'
  std::string setup;         // "actpass", "active" or "passive"
  std::string mid;           // the media section's id ("" when none was given)
  int mline_index = 0;       // index of the application section
  bool legacy_sctp = false;  // the older "DTLS/SCTP <port>" form
  int sctp_port = 5000;
  uint64_t max_message_size = kDefaultMaxMessageSize;  // 0 means "any size"
  std::vector<std::string> candidates;  // "candidate:..." lines inside the description
  bool end_of_candidates = false;
};

// Reads a remote description. Fails with "rtc: ..." for anything that does not
// describe one usable data-channel section.
base::Result<RemoteSession> ParseDescription(std::string_view sdp);

struct LocalSession {
  uint64_t session_id = 0;
  uint64_t session_version = 1;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // sha-256 hex pairs
  std::string setup;        // "actpass" in offers, "active" or "passive" in answers
  std::string mid = "0";
  bool legacy_sctp = false;
  int sctp_port = 5000;
  uint64_t max_message_size = 262144;
  std::vector<std::string> candidates;  // "candidate:..." (without "a=")
  bool end_of_candidates = false;
};

// Writes a description with one application section (CRLF line ends).
std::string BuildDescription(const LocalSession& s);

// "candidate:..." with or without a leading "a=", trimmed; fails when it is not a
// candidate line.
base::Result<std::string> CandidateLine(std::string_view text);

// The candidate type ("host", "srflx", "prflx", "relay") of a candidate line, or "".
std::string CandidateType(std::string_view line);

}  // namespace veltrane::rtc
