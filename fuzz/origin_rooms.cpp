// A member's messages on the origin's room socket. The origin forwards a signal's
// "data" as the sender wrote it, found by a scanner of its own (RawMember), so the
// scanner must find exactly the value the JSON parser reads for every key. The
// message then goes through the rooms as a member's would, with two members on
// sockets that record what they are sent: a well-formed signal to the other member
// reaches it, once, as that member reads it; anything else earns the sender one
// error. The input also goes through the checks of a join's name, key and code.
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "cmd/veltrane-origin/raw_json.h"
#include "cmd/veltrane-origin/rooms.h"

namespace {

using namespace veltrane;

// Stands for the other member's id in an input; ids are random.
constexpr std::string_view kOther = "peer-b";

class Socket : public base::http::WebSocket {
 public:
  void Send(std::string text) override { Sent.push_back(std::move(text)); }
  void Close(uint16_t, std::string) override { Closed = true; }
  const std::string& Remote() const override { return remote_; }

  std::vector<std::string> Sent;
  bool Closed = false;

 private:
  std::string remote_ = "192.0.2.1";
};

void Raw(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return;
  if (!doc->is_object()) {
    FUZZ_CHECK(!origin::RawMember(text, "data"));
    return;
  }
  std::vector<std::string> keys{"data", "to", "type", ""};
  for (const auto& item : doc->items()) {
    if (keys.size() < 8) keys.push_back(item.key());
  }
  for (const auto& key : keys) {
    auto raw = origin::RawMember(text, key);
    auto it = doc->find(key);
    FUZZ_CHECK(raw.has_value() == (it != doc->end()));
    if (!raw) continue;
    auto value = base::ParseJson(*raw);
    FUZZ_CHECK(value && *value == *it);
  }
}

void Handle(std::string_view input) {
  origin::Rooms rooms(origin::RoomLimits{}, base::Logger());
  const std::string room = "abcdefgh2345";
  auto a = std::make_shared<Socket>(), b = std::make_shared<Socket>();
  auto ida = rooms.Join(room, "a", "key-a", "192.0.2.1", a);
  auto idb = rooms.Join(room, "b", "key-b", "192.0.2.2", b);
  FUZZ_CHECK(ida && idb && rooms.Size(room) == 2);
  a->Sent.clear();
  b->Sent.clear();

  std::string text(input);
  for (size_t at = text.find(kOther); at != std::string::npos;
       at = text.find(kOther, at + idb->size())) {
    text.replace(at, kOther.size(), *idb);
  }
  rooms.Handle(room, *ida, text);

  auto doc = base::ParseJson(text);
  bool signal = doc && doc->is_object() && doc->value("type", base::Json()) == "signal" &&
                doc->value("to", base::Json()) == *idb && doc->contains("data") &&
                !(*doc)["data"].is_null();
  if (signal) {
    FUZZ_CHECK(a->Sent.empty() && b->Sent.size() == 1);
    auto got = base::ParseJson(b->Sent[0]);
    FUZZ_CHECK(got && got->is_object() && got->size() == 3);
    FUZZ_CHECK((*got)["type"] == "signal" && (*got)["from"] == *ida);
    FUZZ_CHECK((*got)["data"] == (*doc)["data"]);
  } else {
    FUZZ_CHECK(b->Sent.empty() && a->Sent.size() == 1);
    auto got = base::ParseJson(a->Sent[0]);
    FUZZ_CHECK(got && (*got)["type"] == "error" && (*got)["code"].is_string());
  }
  FUZZ_CHECK(!a->Closed && !b->Closed && rooms.Size(room) == 2);
}

void Checks(std::string_view text) {
  if (origin::CheckName(text)) {
    FUZZ_CHECK(!text.empty() && text.size() <= 32 * 4 && fuzz::ValidUtf8(text));
    for (unsigned char c : text) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  if (origin::CheckKey(text)) {
    FUZZ_CHECK(!text.empty() && text.size() <= 256);
  }
  if (origin::CheckRoomCode(text)) FUZZ_CHECK(text.size() >= 8 && text.size() <= 34);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Raw(text);
  Handle(text);
  Checks(text);
  return 0;
}
