#include "room/signal.h"

namespace veltrane::room {

namespace {

std::optional<Member> decodeMember(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Member m;
  if (!base::ReadField(j, "id", m.id) || !base::ReadField(j, "name", m.name) ||
      !base::ReadField(j, "joinedAt", m.joinedAt)) {
    return std::nullopt;
  }
  return m;
}

std::optional<rtc::IceCandidate> decodeCandidate(const base::Json& data) {
  auto c = data.find("candidate");
  if (c == data.end() || !c->is_object()) return std::nullopt;
  rtc::IceCandidate cand;
  int64_t index = 0;
  if (!base::ReadField(*c, "candidate", cand.candidate) ||
      !base::ReadField(*c, "sdpMid", cand.sdp_mid) ||
      !base::ReadField(*c, "sdpMLineIndex", index) ||
      !base::ReadField(*c, "usernameFragment", cand.username_fragment)) {
    return std::nullopt;
  }
  if (index < 0 || index > 65535 || cand.candidate.empty()) return std::nullopt;
  cand.sdp_mline_index = static_cast<int>(index);
  return cand;
}

std::optional<rtc::Description> decodeDescription(const base::Json& data) {
  auto d = data.find("description");
  if (d == data.end() || !d->is_object()) return std::nullopt;
  rtc::Description desc;
  if (!base::ReadField(*d, "type", desc.type) || !base::ReadField(*d, "sdp", desc.sdp)) {
    return std::nullopt;
  }
  if (desc.type != "offer" && desc.type != "answer") return std::nullopt;
  return desc;
}

// The data of a signal; false when the signal is ignored as a whole.
bool decodeSignal(const base::Json& j, RoomMessage& m) {
  if (!base::ReadField(j, "from", m.from) || m.from.empty()) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return false;
  SignalData& s = m.signal;
  if (!base::ReadField(*d, "kind", s.kind) || !base::ReadField(*d, "client", s.client) ||
      !base::ReadField(*d, "fresh", s.fresh)) {
    return false;
  }
  if (s.kind == "candidate") s.candidate = decodeCandidate(*d);
  if (s.kind == "description") s.description = decodeDescription(*d);
  return true;
}

}  // namespace

std::optional<RoomMessage> DecodeRoomMessage(std::string_view text) {
  if (text == "pong") return std::nullopt;
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  RoomMessage m;
  if (!base::ReadField(j, "type", m.type)) return std::nullopt;
  if (m.type == "welcome") {
    if (auto s = j.find("self"); s != j.end()) m.self = decodeMember(*s);
    if (auto p = j.find("peers"); p != j.end() && p->is_array()) {
      for (const auto& one : *p) {
        if (auto member = decodeMember(one); member && !member->id.empty()) {
          m.peers.push_back(std::move(*member));
        }
      }
    }
  } else if (m.type == "peer-joined") {
    auto p = j.find("peer");
    auto member = p != j.end() ? decodeMember(*p) : std::nullopt;
    if (!member || member->id.empty()) return std::nullopt;
    m.peer = std::move(*member);
  } else if (m.type == "peer-left") {
    if (!base::ReadField(j, "peerId", m.PeerID) || m.PeerID.empty()) return std::nullopt;
  } else if (m.type == "signal") {
    if (!decodeSignal(j, m)) return std::nullopt;
  } else if (m.type == "error") {
    if (!base::ReadField(j, "code", m.code)) m.code.clear();
  }
  return m;
}

base::Json DescriptionSignal(const rtc::Description& d) {
  return {{"kind", "description"},
          {"description", {{"type", d.type}, {"sdp", d.sdp}}},
          {"client", kClient}};
}

base::Json CandidateSignal(const rtc::IceCandidate& c) {
  base::Json cand = {
      {"candidate", c.candidate}, {"sdpMid", c.sdp_mid}, {"sdpMLineIndex", c.sdp_mline_index}};
  if (!c.username_fragment.empty()) cand["usernameFragment"] = c.username_fragment;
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
