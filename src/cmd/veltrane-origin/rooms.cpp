#include "cmd/veltrane-origin/rooms.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "cmd/veltrane-origin/raw_json.h"

namespace veltrane::origin {

namespace {

using base::Fail;
using base::OrderedJson;

// Number of code points of valid UTF-8 without control characters; -1 otherwise.
int CountChars(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return -1;
      cp = (cp << 6) | (d & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return -1;
    i += len;
  }
  return n;
}

std::string NowRfc3339() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

OrderedJson MemberJson(const std::string& id, const std::string& name, const std::string& at) {
  OrderedJson m;
  m["id"] = id;
  m["name"] = name;
  m["joinedAt"] = at;
  return m;
}

std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The signal as the receiver gets it: the sender's "data" spliced in as it was written
// ("" when it cannot be found, which a document that parsed cannot cause).
std::string ForwardedSignal(const std::string& from, std::string_view text) {
  auto data = RawMember(text, "data");
  if (!data) return "";
  std::string out = R"({"type":"signal","from":)";
  base::AppendJsonString(out, from);
  out += R"(,"data":)";
  out += *data;
  out += '}';
  return out;
}

}  // namespace

base::Status CheckRoomCode(std::string_view code) {
  if (code.size() < 8 || code.size() > 34) return Fail("bad room code");
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return Fail("bad room code");
  }
  return base::Ok();
}

base::Status CheckName(std::string_view name) {
  int n = CountChars(name);
  if (n < 1 || n > 32) return Fail("bad name");
  return base::Ok();
}

base::Status CheckKey(std::string_view key) {
  if (key.empty() || key.size() > 256) return Fail("bad key");
  for (char c : key) {
    if (c < 0x21 || c > 0x7e) return Fail("bad key");
  }
  return base::Ok();
}

std::string RoomTag(std::string_view code) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), d);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  return hex;
}

std::string ErrorMessage(std::string_view code) {
  OrderedJson j;
  j["type"] = "error";
  j["code"] = code;
  return Dump(j);
}

void Rooms::sendLocked(const Member& m, std::string text) {
  if (auto ws = m.Ws.lock()) ws->Send(std::move(text));
}

void Rooms::broadcastLocked(const Room& r, const std::string& except, const std::string& text) {
  for (const auto& [id, m] : r) {
    if (id != except) sendLocked(m, text);
  }
}

void Rooms::removeLocked(const std::string& room, Room& r, const std::string& id) {
  auto it = r.find(id);
  if (it == r.end()) return;
  auto net = networkRooms_.find(it->second.Network);
  if (net != networkRooms_.end()) {
    auto in = net->second.find(room);
    if (in != net->second.end() && --in->second == 0) net->second.erase(in);
    if (net->second.empty()) networkRooms_.erase(net);
  }
  r.erase(it);
  members_--;
  if (r.size() == 1) r.begin()->second.AloneSince = Clock::now();
  OrderedJson left;
  left["type"] = "peer-left";
  left["peerId"] = id;
  broadcastLocked(r, "", Dump(left));
  log_.Info("member left", {{"room", RoomTag(room)}, {"member", id}, {"members", r.size()}});
}

bool Rooms::networkMayJoinLocked(const std::string& network, const std::string& room) const {
  if (limits_.RoomsPerNetwork == 0) return true;
  auto net = networkRooms_.find(network);
  if (net == networkRooms_.end()) return true;
  return net->second.contains(room) || net->second.size() < limits_.RoomsPerNetwork;
}

base::Result<std::string> Rooms::Join(const std::string& room, const std::string& name,
                                      const std::string& key, const std::string& network,
                                      std::shared_ptr<base::http::WebSocket> ws) {
  Member m{base::RandomText(9), name, key, NowRfc3339(), network, 0, ws, Clock::now()};
  std::lock_guard lock(mu_);
  m.Seq = nextSeq_++;
  Room& r = rooms_[room];
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it->second.Key != key) continue;
    // The same installation again (it reconnected before its old socket timed out).
    auto old = it->second.Ws.lock();
    std::string oldID = it->first;
    removeLocked(room, r, oldID);
    if (old) old->Close(kCloseReplaced, "replaced by a new connection");
    log_.Info("member replaced", {{"room", RoomTag(room)}, {"member", oldID}});
    break;
  }
  if (r.size() >= limits_.Members || !networkMayJoinLocked(network, room)) {
    bool full = r.size() >= limits_.Members;
    if (r.empty()) rooms_.erase(room);
    return Fail(full ? "room full" : "too many rooms for this network");
  }
  OrderedJson welcome;
  welcome["type"] = "welcome";
  welcome["self"] = MemberJson(m.ID, m.Name, m.JoinedAt);
  std::vector<const Member*> present;
  for (const auto& [id, other] : r) present.push_back(&other);
  std::sort(present.begin(), present.end(),
            [](const Member* x, const Member* y) { return x->Seq < y->Seq; });
  welcome["peers"] = OrderedJson::array();
  for (const Member* other : present) {
    welcome["peers"].push_back(MemberJson(other->ID, other->Name, other->JoinedAt));
  }
  ws->Send(Dump(welcome));
  OrderedJson joined;
  joined["type"] = "peer-joined";
  joined["peer"] = MemberJson(m.ID, m.Name, m.JoinedAt);
  broadcastLocked(r, "", Dump(joined));
  std::string id = m.ID;
  networkRooms_[network][room]++;
  r.emplace(id, std::move(m));
  members_++;
  log_.Info(
      "member joined",
      {{"room", RoomTag(room)}, {"member", id}, {"members", r.size()}, {"remote", ws->Remote()}});
  return id;
}

void Rooms::Leave(const std::string& room, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  removeLocked(room, it->second, id);
  if (it->second.empty()) rooms_.erase(it);
}

void Rooms::Handle(const std::string& room, const std::string& id, std::string_view text) {
  std::string reply;  // an "error" for the sender, when it comes to that
  std::string to, out;
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_object()) {
    reply = "invalid_json";
  } else {
    auto type = doc->find("type");
    if (type == doc->end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "signal") {
      reply = "unknown_type";
    } else {
      auto t = doc->find("to");
      auto data = doc->find("data");
      if (t == doc->end() || !t->is_string() || t->get_ref<const std::string&>().empty() ||
          data == doc->end() || data->is_null()) {
        reply = "invalid_signal";
      } else {
        to = t->get<std::string>();
        out = ForwardedSignal(id, text);
        if (out.empty()) {
          reply = "invalid_signal";
        } else if (out.size() > kMaxMessage) {
          reply = "message_too_large";
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  auto rit = rooms_.find(room);
  if (rit == rooms_.end()) return;
  auto self = rit->second.find(id);
  if (self == rit->second.end()) return;  // replaced or gone meanwhile
  if (reply.empty()) {
    auto target = rit->second.find(to);
    if (target == rit->second.end() || to == id) {
      reply = "unknown_peer";
    } else {
      signals_++;
      signalBytes_ += out.size();
      sendLocked(target->second, std::move(out));
      return;
    }
  }
  sendLocked(self->second, ErrorMessage(reply));
}

size_t Rooms::Size(const std::string& room) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room);
  return it == rooms_.end() ? 0 : it->second.size();
}

RoomStats Rooms::Stats() const {
  std::lock_guard lock(mu_);
  return RoomStats{rooms_.size(), members_, signals_, signalBytes_};
}

size_t Rooms::CloseAlone(Clock::time_point now) {
  if (limits_.Alone.count() == 0) return 0;
  std::lock_guard lock(mu_);
  size_t closed = 0;
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    Room& r = it->second;
    if (r.size() != 1 || now - r.begin()->second.AloneSince < limits_.Alone) {
      ++it;
      continue;
    }
    auto ws = r.begin()->second.Ws.lock();
    std::string id = r.begin()->first;
    removeLocked(it->first, r, id);
    if (ws) ws->Close(kCloseAlone, "alone in the room for too long");
    log_.Info("member closed", {{"room", RoomTag(it->first)},
                                {"member", id},
                                {"reason", "alone in the room for too long"}});
    it = rooms_.erase(it);
    closed++;
  }
  return closed;
}

}  // namespace veltrane::origin
