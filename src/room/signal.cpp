#include "room/signal.h"

namespace veltrane::room {

namespace {

std::optional<Member> DecodeMember(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Member m;
  if (!base::ReadField(j, "id", m.ID) || !base::ReadField(j, "name", m.Name) ||
      !base::ReadField(j, "joinedAt", m.JoinedAt)) {
    return std::nullopt;
  }
  return m;
}

std::optional<rtc::IceCandidate> DecodeCandidate(const base::Json& data) {
  auto c = data.find("candidate");
  if (c == data.end() || !c->is_object()) return std::nullopt;
  rtc::IceCandidate cand;
  int64_t index = 0;
  if (!base::ReadField(*c, "candidate", cand.Candidate) ||
      !base::ReadField(*c, "sdpMid", cand.SdpMid) || !base::ReadField(*c, "sdpMLineIndex", index) ||
      !base::ReadField(*c, "usernameFragment", cand.UsernameFragment)) {
    return std::nullopt;
  }
  if (index < 0 || index > 65535 || cand.Candidate.empty()) return std::nullopt;
  cand.SdpMlineIndex = static_cast<int>(index);
  return cand;
}

std::optional<rtc::Description> DecodeDescription(const base::Json& data) {
  auto d = data.find("description");
  if (d == data.end() || !d->is_object()) return std::nullopt;
  rtc::Description desc;
  if (!base::ReadField(*d, "type", desc.Type) || !base::ReadField(*d, "sdp", desc.Sdp)) {
    return std::nullopt;
  }
  if (desc.Type != "offer" && desc.Type != "answer") return std::nullopt;
  return desc;
}

// The data of a signal; false when the signal is ignored as a whole.
bool DecodeSignal(const base::Json& j, RoomMessage& m) {
  if (!base::ReadField(j, "from", m.From) || m.From.empty()) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return false;
  SignalData& s = m.Signal;
  if (!base::ReadField(*d, "kind", s.Kind) || !base::ReadField(*d, "client", s.Client) ||
      !base::ReadField(*d, "fresh", s.Fresh)) {
    return false;
  }
  if (s.Kind == "candidate") s.Candidate = DecodeCandidate(*d);
  if (s.Kind == "description") s.Description = DecodeDescription(*d);
  return true;
}

}  // namespace

std::optional<RoomMessage> DecodeRoomMessage(std::string_view text) {
  if (text == "pong") return std::nullopt;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  RoomMessage m;
  if (!base::ReadField(j, "type", m.Type)) return std::nullopt;
  if (m.Type == "welcome") {
    if (auto s = j.find("self"); s != j.end()) m.Self = DecodeMember(*s);
    if (auto p = j.find("peers"); p != j.end() && p->is_array()) {
      for (const auto& one : *p) {
        if (auto member = DecodeMember(one); member && !member->ID.empty()) {
          m.Peers.push_back(std::move(*member));
        }
      }
    }
  } else if (m.Type == "peer-joined") {
    auto p = j.find("peer");
    auto member = p != j.end() ? DecodeMember(*p) : std::nullopt;
    if (!member || member->ID.empty()) return std::nullopt;
    m.Peer = std::move(*member);
  } else if (m.Type == "peer-left") {
    if (!base::ReadField(j, "peerId", m.PeerID) || m.PeerID.empty()) return std::nullopt;
  } else if (m.Type == "signal") {
    if (!DecodeSignal(j, m)) return std::nullopt;
  } else if (m.Type == "error") {
    if (!base::ReadField(j, "code", m.Code)) m.Code.clear();
  }
  return m;
}

base::Json DescriptionSignal(const rtc::Description& d) {
  return {{"kind", "description"},
          {"description", {{"type", d.Type}, {"sdp", d.Sdp}}},
          {"client", kClient}};
}

base::Json CandidateSignal(const rtc::IceCandidate& c) {
  base::Json cand = {
      {"candidate", c.Candidate}, {"sdpMid", c.SdpMid}, {"sdpMLineIndex", c.SdpMlineIndex}};
  if (!c.UsernameFragment.empty()) cand["usernameFragment"] = c.UsernameFragment;
  return {{"kind", "candidate"}, {"candidate", cand}, {"client", kClient}};
}

base::Json RelaySignal(bool fresh) {
  base::Json j = {{"kind", "relay"}, {"client", kClient}};
  if (fresh) j["fresh"] = true;
  return j;
}

std::string EncodeSignal(std::string_view to, const base::Json& data) {
  base::Json msg = {{"type", "signal"}, {"to", to}, {"data", data}};
  return msg.dump();
}

std::string EncodeHello(const std::vector<std::string>& caps) {
  base::Json hello = {
      {"t", "hello"}, {"protocol", "pcp"}, {"v", 1}, {"app", "trelm"}, {"caps", caps}};
  return hello.dump();
}

std::optional<std::vector<std::string>> DecodeHello(const base::Json& msg) {
  std::string protocol;
  if (!base::ReadField(msg, "protocol", protocol) || protocol != "pcp") return std::nullopt;
  std::vector<std::string> caps;
  if (auto c = msg.find("caps"); c != msg.end() && !c->is_null()) {
    if (!c->is_array() || c->size() > kMaxCaps) return std::nullopt;
    for (const auto& v : *c) {
      if (!v.is_string()) return std::nullopt;
      caps.push_back(v.get<std::string>());
    }
  }
  return caps;
}

std::string EncodeMemberID(std::string_view id) {
  base::Json m = {{"t", "member"}, {"id", id}};
  return m.dump();
}

std::optional<std::string> DecodeMemberID(const base::Json& msg) {
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_string()) return std::nullopt;
  auto s = id->get<std::string>();
  if (s.empty() || s.size() > kMaxMemberID) return std::nullopt;
  return s;
}

}  // namespace veltrane::room
