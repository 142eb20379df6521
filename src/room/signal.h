// The room's messages: what the origin sends on the room socket (welcome,
// peer-joined, peer-left, signal, error), the data of a member's signal (a
// description, a candidate, a relay notice), and the hello that opens a member's
// control channel, and the notice that tells a member with whom the connection
// outlived a signalling session which id the origin gave this side since. Decoding into structs
// with the checks a receiver keeps, and the encoders of what this side sends. Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "room/room.h"
#include "rtc/peer_connection.h"

namespace veltrane::room {

// The "client" of our signals, which tells a desktop program from a web page.
inline constexpr std::string_view kClient = "trelm-sync";

// The data of a member's signal.
struct SignalData {
  std::string Kind;    // "description", "candidate", "relay" or another
  std::string Client;  // the sender's program
  bool Fresh = false;  // relay: the sender rebuilt its connection over the relay
  // kind "description": an offer or an answer; none when missing or malformed.
  std::optional<rtc::Description> Description;
  // kind "candidate": a non-empty line with an m-line index of 0 to 65535; none when
  // missing or malformed.
  std::optional<rtc::IceCandidate> Candidate;
};

// One message of the origin; the fields of other types stay empty.
struct RoomMessage {
  std::string Type;
  std::optional<Member> Self;  // welcome: none when missing or malformed
  std::vector<Member> Peers;   // welcome: the well-formed members listed with an id
  Member Peer;                 // peer-joined: has an id
  std::string PeerID;          // peer-left: not empty
  std::string From;            // signal: not empty
  SignalData Signal;           // signal
  std::string Code;            // error: "" when missing or not a string
};

// Decodes one text message of the origin. None for what is ignored as a whole:
// "pong", anything but a JSON object with a string or missing "type", peer-joined
// without a well-formed member with an id, peer-left without a peer id, and signal
// without a sender, an object "data", or with "kind", "client" or "fresh" of the
// wrong type. Other types decode with their type alone.
std::optional<RoomMessage> DecodeRoomMessage(std::string_view text);

// The data of our signals (with kClient as their client).
base::Json DescriptionSignal(const rtc::Description& d);
base::Json CandidateSignal(const rtc::IceCandidate& c);
base::Json RelaySignal(bool fresh);
// The message to the origin that carries data to member `to`.
std::string EncodeSignal(std::string_view to, const base::Json& data);

// Our hello on a member's control channel, announcing caps.
std::string EncodeHello(const std::vector<std::string>& caps);
// The caps of a control message whose "t" is "hello"; none unless it speaks our
// protocol ("protocol" "pcp") with at most kMaxCaps caps, all strings.
inline constexpr size_t kMaxCaps = 32;
std::optional<std::vector<std::string>> DecodeHello(const base::Json& msg);

// The control message ("t" "member") that carries the id a new session gave us to
// the members whose connections outlived the last one.
std::string EncodeMemberID(std::string_view id);
// The id of such a message; none unless it is a string of 1 to kMaxMemberID bytes.
inline constexpr size_t kMaxMemberID = 64;
std::optional<std::string> DecodeMemberID(const base::Json& msg);

}  // namespace veltrane::room
