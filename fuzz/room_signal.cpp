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
  const auto& s = m.signal;
  FUZZ_CHECK(!m.from.empty());
  std::optional<base::Json> data;
  if (s.kind == "candidate" && s.candidate) {
    const auto& c = *s.candidate;
    FUZZ_CHECK(!c.candidate.empty() && c.sdp_mline_index >= 0 && c.sdp_mline_index <= 65535);
    data = room::CandidateSignal(c);
  } else if (s.kind == "description" && s.description) {
    FUZZ_CHECK(s.description->type == "offer" || s.description->type == "answer");
    data = room::DescriptionSignal(*s.description);
  } else if (s.kind == "relay") {
    data = room::RelaySignal(s.fresh);
  }
  if (!data) return;
  // What we send for it reaches the member as the same signal.
  auto sent = base::ParseJson(room::EncodeSignal(m.from, *data));
  FUZZ_CHECK(sent && (*sent)["to"] == m.from && (*sent)["data"] == *data);
  auto again = room::DecodeRoomMessage(Forwarded(m.from, *data));
  FUZZ_CHECK(again && again->type == "signal" && again->from == m.from);
  const auto& t = again->signal;
  FUZZ_CHECK(t.kind == s.kind && t.client == room::kClient);
  if (s.kind == "relay") FUZZ_CHECK(t.fresh == s.fresh);
  if (s.candidate) {
    FUZZ_CHECK(t.candidate && t.candidate->candidate == s.candidate->candidate &&
               t.candidate->sdp_mid == s.candidate->sdp_mid &&
               t.candidate->sdp_mline_index == s.candidate->sdp_mline_index &&
               t.candidate->username_fragment == s.candidate->username_fragment);
  }
  if (s.description) {
    FUZZ_CHECK(t.description && t.description->type == s.description->type &&
               t.description->sdp == s.description->sdp);
  }
}

void Message(std::string_view text) {
  auto m = room::DecodeRoomMessage(text);
  if (!m) return;
  if (m->type == "welcome") {
    for (const auto& p : m->peers) FUZZ_CHECK(!p.id.empty());
  } else if (m->type == "peer-joined") {
    FUZZ_CHECK(!m->peer.id.empty());
  } else if (m->type == "peer-left") {
    FUZZ_CHECK(!m->PeerID.empty());
  } else if (m->type == "signal") {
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
    FUZZ_CHECK(a.urls == b.urls && a.username == b.username && a.credential == b.credential &&
               a.credentialType == b.credentialType);
  }
  // Port-53 twins are added after a server's own URLs, never in place of them.
  auto twins = room::WithPort53(*servers);
  FUZZ_CHECK(twins.size() == servers->size());
  for (size_t i = 0; i < twins.size(); i++) {
    const auto& own = (*servers)[i].urls;
    FUZZ_CHECK(twins[i].urls.size() >= own.size());
    FUZZ_CHECK(std::equal(own.begin(), own.end(), twins[i].urls.begin()));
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
