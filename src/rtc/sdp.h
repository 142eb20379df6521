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
  std::string IceUfrag;
  std::string IcePwd;
  bool IceLite = false;
  std::string Fingerprint;  // sha-256, upper-case hex pairs joined with ':'
  std::string Setup;        // "actpass", "active" or "passive"
  std::string Mid;          // the media section's id ("" when none was given)
  int MlineIndex = 0;       // index of the application section
  bool LegacySctp = false;  // the older "DTLS/SCTP <port>" form
  int SctpPort = 5000;
  uint64_t MaxMessageSize = kDefaultMaxMessageSize;  // 0 means "any size"
  std::vector<std::string> Candidates;               // "candidate:..." lines inside the description
  bool EndOfCandidates = false;
};

// Reads a remote description. Fails with "rtc: ..." for anything that does not
// describe one usable data-channel section.
base::Result<RemoteSession> ParseDescription(std::string_view sdp);

struct LocalSession {
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 1;
  std::string IceUfrag;
  std::string IcePwd;
  std::string Fingerprint;  // sha-256 hex pairs
  std::string Setup;        // "actpass" in offers, "active" or "passive" in answers
  std::string Mid = "0";
  bool LegacySctp = false;
  int SctpPort = 5000;
  uint64_t MaxMessageSize = 262144;
  std::vector<std::string> Candidates;  // "candidate:..." (without "a=")
  bool EndOfCandidates = false;
};

// Writes a description with one application section (CRLF line ends).
std::string BuildDescription(const LocalSession& s);

// "candidate:..." with or without a leading "a=", trimmed; fails when it is not a
// candidate line.
base::Result<std::string> CandidateLine(std::string_view text);

// The candidate type ("host", "srflx", "prflx", "relay") of a candidate line, or "".
std::string CandidateType(std::string_view line);

}  // namespace veltrane::rtc
