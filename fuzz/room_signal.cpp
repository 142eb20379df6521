// What reaches a room from outside: the origin's messages on the room socket (and
// through them a member's signals), the hello on a member's control channel, and
// the origin's list of ICE servers. What decodes must keep the promises of the
// decoders, and signals, hellos and server lists must read back the same once
// encoded as this side sends them.
#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "room/ice.h"
#include "room/signal.h"

namespace {

using namespace veltrane;

// The signal as the origin forwards it: the sender and the data as it was written.
std::string Forwarded(const std::string& from, const base::Json& data) {
  return base::Json{{"type", "signal"}, {"from", from}, {"data", data}}.dump();
}

void Signal(const room::RoomMessage& m) {
  const auto& s = m.Signal;
  FUZZ_CHECK(!m.From.empty());
  std::optional<base::Json> data;
  if (s.Kind == "candidate" && s.Candidate) {
    const auto& c = *s.Candidate;
    FUZZ_CHECK(!c.Candidate.empty() && c.SdpMlineIndex >= 0 && c.SdpMlineIndex <= 65535);
    data = room::CandidateSignal(c);
  } else if (s.Kind == "description" && s.Description) {
    FUZZ_CHECK(s.Description->Type == "offer" || s.Description->Type == "answer");
    data = room::DescriptionSignal(*s.Description);
  } else if (s.Kind == "relay") {
    data = room::RelaySignal(s.Fresh);
  }
  if (!data) return;
  // What we send for it reaches the member as the same signal.
  auto sent = base::ParseJson(room::EncodeSignal(m.From, *data));
  FUZZ_CHECK(sent && (*sent)["to"] == m.From && (*sent)["data"] == *data);
  auto again = room::DecodeRoomMessage(Forwarded(m.From, *data));
  FUZZ_CHECK(again && again->Type == "signal" && again->From == m.From);
  const auto& t = again->Signal;
  FUZZ_CHECK(t.Kind == s.Kind && t.Client == room::kClient);
  if (s.Kind == "relay") FUZZ_CHECK(t.Fresh == s.Fresh);
  if (s.Candidate) {
    FUZZ_CHECK(t.Candidate && t.Candidate->Candidate == s.Candidate->Candidate &&
               t.Candidate->SdpMid == s.Candidate->SdpMid &&
               t.Candidate->SdpMlineIndex == s.Candidate->SdpMlineIndex &&
               t.Candidate->UsernameFragment == s.Candidate->UsernameFragment);
  }
  if (s.Description) {
    FUZZ_CHECK(t.Description && t.Description->Type == s.Description->Type &&
               t.Description->Sdp == s.Description->Sdp);
  }
}

void Message(std::string_view text) {
  auto m = room::DecodeRoomMessage(text);
  if (!m) return;
  if (m->Type == "welcome") {
    for (const auto& p : m->Peers) FUZZ_CHECK(!p.ID.empty());
  } else if (m->Type == "peer-joined") {
    FUZZ_CHECK(!m->Peer.ID.empty());
  } else if (m->Type == "peer-left") {
    FUZZ_CHECK(!m->PeerID.empty());
  } else if (m->Type == "signal") {
    Signal(*m);
  }
}

void Hello(const base::Json& j) {
  auto caps = room::DecodeHello(j);
  if (!caps) return;
  FUZZ_CHECK(caps->size() <= room::kMaxCaps);
  auto again = base::ParseJson(room::EncodeHello(*caps));
  FUZZ_CHECK(again && (*again)["t"] == "hello");
  auto back = room::DecodeHello(*again);
  FUZZ_CHECK(back && *back == *caps);
}

void MemberID(const base::Json& j) {
  auto id = room::DecodeMemberID(j);
  if (!id) return;
  FUZZ_CHECK(!id->empty() && id->size() <= room::kMaxMemberID);
  auto again = base::ParseJson(room::EncodeMemberID(*id));
  FUZZ_CHECK(again && (*again)["t"] == "member");
  auto back = room::DecodeMemberID(*again);
  FUZZ_CHECK(back && *back == *id);
}

void Servers(const base::Json& j) {
  auto list = j.find("iceServers");
  if (list == j.end() || list->is_null()) return;
  auto servers = room::ParseIceServers(*list);
  if (!servers) return;
  auto again = room::ParseIceServers(room::IceServersJson(*servers));
  FUZZ_CHECK(again && again->size() == servers->size());
  for (size_t i = 0; i < servers->size(); i++) {
    const auto &a = (*servers)[i], &b = (*again)[i];
    FUZZ_CHECK(a.Urls == b.Urls && a.Username == b.Username && a.Credential == b.Credential &&
               a.CredentialType == b.CredentialType);
  }
  // Port-53 twins are added after a server's own URLs, never in place of them.
  auto twins = room::WithPort53(*servers);
  FUZZ_CHECK(twins.size() == servers->size());
  for (size_t i = 0; i < twins.size(); i++) {
    const auto& own = (*servers)[i].Urls;
    FUZZ_CHECK(twins[i].Urls.size() >= own.size());
    FUZZ_CHECK(std::equal(own.begin(), own.end(), twins[i].Urls.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Message(text);
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return 0;
  std::string t;
  if (base::ReadField(*j, "t", t) && t == "hello") Hello(*j);
  if (t == "member") MemberID(*j);
  Servers(*j);
  return 0;
}
