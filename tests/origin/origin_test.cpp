// The origin as a real process on 127.0.0.1: room signalling, ICE servers, relay
// credentials with their quota, downloads, reports and malformed input.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "origin/client.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using base::Json;
using bhttp::verb;
using testing::HttpDo;
using testing::OriginProcess;
using testing::WsClient;

// SetUp writes this to the secret file with a newline after it, while the relay test uses it as
// the HMAC key without one. The credentials therefore match only if the origin drops the line end.
constexpr const char* kSecret = "turn-shared-secret";

// Nothing is escaped here: name and key go into the query as given. A caller that needs other
// characters passes them already percent-encoded, and the same freedom lets a test send a bad
// value such as "a%01b".
std::string RoomPath(const std::string& room, const std::string& name, const std::string& key) {
  return "/api/trelm/rooms/" + room + "/socket?name=" + name + "&key=" + key;
}

// The data may be any JSON value. Most tests pass an object, the queue and byte rate tests a plain
// long string.
Json Signal(const std::string& to, const Json& data) {
  return {{"type", "signal"}, {"to", to}, {"data", data}};
}

class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtoriginXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/secret", std::string(kSecret) + "\n"));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/dl"));
  }
  void TearDown() override {
    if (origin_) {
      // A clean stop (under the sanitizers: without leaks) ends with status 0.
      origin_->Process().Signal(SIGTERM);
      EXPECT_EQ(origin_->Process().Wait(std::chrono::seconds(20)), 0) << origin_->Output();
    }
    origin_.reset();
    fs::remove_all(dir_);
  }

  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--ice",
                                     "stun:127.0.0.1:3478",
                                     "--ice",
                                     "stun:127.0.0.1:3479",
                                     "--relay",
                                     "turn:127.0.0.1:3478?transport=udp",
                                     "--relay",
                                     "turn:127.0.0.1:3478?transport=tcp",
                                     "--relay-secret-file",
                                     dir_ + "/secret",
                                     "--downloads",
                                     dir_ + "/dl",
                                     "--reports",
                                     dir_ + "/reports.jsonl",
                                     "--room-limit",
                                     "3",
                                     "--request-timeout",
                                     "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    origin_ = std::make_unique<OriginProcess>(dir_, args);
    ASSERT_NE(origin_->Port(), 0) << origin_->Output();
  }
  uint16_t Port() const { return origin_->Port(); }

  // Joins and reads the welcome.
  std::unique_ptr<WsClient> Join(const std::string& room, const std::string& name,
                                 const std::string& key, Json* welcome = nullptr) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(Port(), RoomPath(room, name, key)));
    Json w = c->ReadJson();
    EXPECT_EQ(w.value("type", ""), "welcome") << w;
    if (welcome) *welcome = w;
    return c;
  }

  std::string dir_;
  std::unique_ptr<OriginProcess> origin_;
};

TEST_F(OriginTest, WithoutIceServersItSaysRoomsWillNotConnect) {
  const std::string warning = "no ICE servers are given (--ice)";
  Start();
  EXPECT_EQ(origin_->Output().find(warning), std::string::npos) << origin_->Output();
  origin_->Process().Signal(SIGTERM);
  ASSERT_EQ(origin_->Process().Wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(base::MkdirAll(dir_ + "/bare"));
  origin_ = std::make_unique<OriginProcess>(dir_ + "/bare", std::vector<std::string>{});
  ASSERT_NE(origin_->Port(), 0) << origin_->Output();
  EXPECT_NE(origin_->Output().find(warning), std::string::npos) << origin_->Output();
}

TEST_F(OriginTest, MembersJoinHearOfEachOtherAndLeave) {
  Start();
  Json wa, wb, wc;
  auto a = Join("room12345", "alpha", "ka", &wa);
  EXPECT_EQ(wa["self"]["name"], "alpha");
  EXPECT_FALSE(wa["self"].value("id", "").empty());
  EXPECT_FALSE(wa["self"].value("joinedAt", "").empty());
  // The first member gets an empty array, not null and not a missing field.
  EXPECT_EQ(wa["peers"], Json::array());

  // The name arrives decoded as a query value: the percent escapes give UTF-8 bytes and "+" gives
  // a space.
  auto b = Join("room12345", "%E5%8F%B0%E5%8C%97+pc", "kb", &wb);  // "台北 pc"
  EXPECT_EQ(wb["self"]["name"], "台北 pc");
  ASSERT_EQ(wb["peers"].size(), 1u);
  // The whole object is compared, so id, name and joinedAt must be the same in a member's own
  // welcome and in what others are told about it.
  EXPECT_EQ(wb["peers"][0], wa["self"]);
  Json joined = a->ReadJson();
  EXPECT_EQ(joined["type"], "peer-joined");
  EXPECT_EQ(joined["peer"], wb["self"]);

  auto c = Join("room12345", "gamma", "kc", &wc);
  // A braced list of two objects makes a JSON array, so this checks the order as well as the
  // content.
  EXPECT_EQ(wc["peers"], (Json{wa["self"], wb["self"]}));  // in the order they joined
  EXPECT_EQ(a->ReadJson()["peer"], wc["self"]);
  EXPECT_EQ(b->ReadJson()["peer"], wc["self"]);

  b->Close();
  // Both remaining members must hear of it, and the id has to be the one from b's own welcome.
  for (auto* other : {a.get(), c.get()}) {
    Json left = other->ReadJson();
    EXPECT_EQ(left["type"], "peer-left");
    EXPECT_EQ(left["peerId"], wb["self"]["id"]);
  }
}

TEST_F(OriginTest, SignalsReachOnlyTheNamedMemberOfTheSameRoom) {
  Start();
  Json wa, wb, wc;
  auto a = Join("roomone1", "a", "ka", &wa);
  auto b = Join("roomone1", "b", "kb", &wb);
  auto c = Join("roomtwo2", "c", "kc", &wc);
  // Without this read the peer-joined for b would be taken for the error expected further down.
  a->ReadJson();  // b joined

  Json data = {{"kind", "description"}, {"description", {{"type", "offer"}, {"sdp", "v=0"}}}};
  ASSERT_TRUE(a->Send(Signal(wb["self"]["id"], data)));
  Json got = b->ReadJson();
  EXPECT_EQ(got["type"], "signal");
  EXPECT_EQ(got["from"], wa["self"]["id"]);
  EXPECT_EQ(got["data"], data);

  // A member of another room is out of reach, and hears nothing.
  ASSERT_TRUE(a->Send(Signal(wc["self"]["id"], data)));
  EXPECT_EQ(a->ReadJson(), (Json{{"type", "error"}, {"code", "unknown_peer"}}));
  // The ping serves as a fence: messages reach a socket in order, so a signal wrongly passed to c
  // would be read before the pong. This proves silence without waiting for a timeout.
  ASSERT_TRUE(c->Send("ping"));
  EXPECT_EQ(c->Read(), "pong");
}

TEST_F(OriginTest, MessagesItCannotUseAreAnsweredWithAnError) {
  Start();
  Json w;
  auto a = Join("roomerr1", "a", "ka", &w);
  // The cases follow the steps of the check. Text that is not a JSON object is invalid_json, a
  // missing or unfamiliar type is unknown_type, and a signal without a string "to" or without data
  // is invalid_signal. A well-formed signal to nobody in the room is unknown_peer, and so is one
  // addressed to the sender itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "invalid_json"},
      {"[1,2]", "invalid_json"},
      {"{\"type\":\"hello\"}", "unknown_type"},
      {"{\"to\":\"x\",\"data\":{}}", "unknown_type"},
      {"{\"type\":\"signal\",\"data\":{}}", "invalid_signal"},
      {"{\"type\":\"signal\",\"to\":\"x\"}", "invalid_signal"},
      {"{\"type\":\"signal\",\"to\":7,\"data\":{}}", "invalid_signal"},
      {"{\"type\":\"signal\",\"to\":\"nobody\",\"data\":{}}", "unknown_peer"},
      {Signal(w["self"]["id"], {{"kind", "candidate"}}).dump(), "unknown_peer"},
  };
  // All cases share one socket, so each also shows that the error before it left the connection
  // open.
  for (const auto& [text, code] : cases) {
    ASSERT_TRUE(a->Send(text));
    EXPECT_EQ(a->ReadJson(), (Json{{"type", "error"}, {"code", code}})) << text;
  }
  // A forwarded message must fit the receiver's 1 MiB limit: one that only grows past
  // it by the added sender id is refused too.
  Json wb;
  auto b = Join("roomerr1", "b", "kb", &wb);
  // Takes b's peer-joined off the socket, so that the next read is the answer to the large
  // message.
  a->ReadJson();
  std::string head =
      R"({"type":"signal","to":")" + wb["self"]["id"].get<std::string>() + R"(","data":")";
  // The 2 stands for the closing quote and brace, which brings the total to exactly 1,048,576
  // bytes, the most the origin accepts. The forwarded form has "from" in place of "to", so with
  // ids of equal length it is two bytes longer and no longer fits.
  std::string exact = head + std::string(1024 * 1024 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1024u * 1024u);
  ASSERT_TRUE(a->Send(exact));
  EXPECT_EQ(a->ReadJson(), (Json{{"type", "error"}, {"code", "message_too_large"}}));
  // The pong comes first, so b received no part of the refused message and is still connected.
  ASSERT_TRUE(b->Send("ping"));
  EXPECT_EQ(b->Read(), "pong");
}

TEST_F(OriginTest, DeepDataIsRefusedAndSignalsPassByteForByte) {
  Start();
  Json wa, wb;
  auto a = Join("deeproom", "a", "ka", &wa);
  auto b = Join("deeproom", "b", "kb", &wb);
  a->ReadJson();  // b joined
  std::string to = wb["self"]["id"];
  std::string head = R"({"type":"signal","to":")" + to + R"(","data":)";
  // 100,000 levels of nesting, open and closed: refused, and the origin lives on.
  for (std::string deep :
       {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']')}) {
    ASSERT_TRUE(a->Send(head + deep + "}"));
    EXPECT_EQ(a->ReadJson(), (Json{{"type", "error"}, {"code", "invalid_json"}}));
  }
  EXPECT_EQ(HttpDo(Port(), verb::get, "/api/trelm/ice").Status, 200u);

  // The receiver gets the data as the sender wrote it: key order, spacing, the
  // spelling of numbers and escapes all stay.
  const std::string data =
      R"({ "sdp": "v=0\r\n\u00e9\"}", "b": 1.50, "a": [1e2, -0.0, {"z": null}] })";
  ASSERT_TRUE(a->Send(R"({"to": ")" + to + R"(", "data": )" + data + R"( , "type": "signal"})"));
  EXPECT_EQ(b->Read(), R"({"type":"signal","from":")" + wa["self"]["id"].get<std::string>() +
                           R"(","data":)" + data + "}");
  EXPECT_FALSE(origin_->Process().Wait(std::chrono::milliseconds(0)).has_value());
}

TEST_F(OriginTest, RefusedJoinsCloseWith4003) {
  Start({"--allowed-origin", "https://app.example/"});
  auto full1 = Join("fullroom", "one", "k1");
  auto full2 = Join("fullroom", "two", "k2");
  auto full3 = Join("fullroom", "three", "k3");
  struct Case {
    const char* What;
    std::string Target, Origin;
  };
  const std::vector<Case> cases = {
      {"short code", RoomPath("abc1234", "n", "k"), ""},
      {"long code", RoomPath(std::string(35, 'a'), "n", "k"), ""},
      {"upper case", RoomPath("ABCDEFGH", "n", "k"), ""},
      {"empty name", RoomPath("goodroom1", "", "k"), ""},
      {"long name", RoomPath("goodroom1", std::string(33, 'n'), "k"), ""},
      {"control in name", RoomPath("goodroom1", "a%01b", "k"), ""},
      {"no name", "/api/trelm/rooms/goodroom1/socket?key=k", ""},
      {"no key", "/api/trelm/rooms/goodroom1/socket?name=n", ""},
      {"empty key", RoomPath("goodroom1", "n", ""), ""},
      {"foreign origin", RoomPath("goodroom1", "n", "k"), "https://evil.example"},
      {"own url when others are set", RoomPath("goodroom1", "n", "k"), origin_->Url()},
      {"full room", RoomPath("fullroom", "four", "k4"), ""},
  };
  for (const auto& c : cases) {
    WsClient ws;
    ASSERT_TRUE(ws.Connect(Port(), c.Target, c.Origin)) << c.What;
    EXPECT_EQ(ws.Read(), std::nullopt) << c.What;
    EXPECT_EQ(ws.CloseCode(), 4003) << c.What;
  }
  // The configured origin (written with or without a trailing "/") and no Origin at all pass.
  for (std::string origin : {"https://app.example", "https://app.example/", ""}) {
    WsClient ws;
    ASSERT_TRUE(ws.Connect(Port(), RoomPath("goodroom1", "n", "k" + origin), origin));
    EXPECT_EQ(ws.ReadJson()["type"], "welcome") << origin;
  }
  // The full room's first member heard of the second and third, not of the refused fourth.
  EXPECT_EQ(full1->ReadJson()["peer"]["name"], "two");
  EXPECT_EQ(full1->ReadJson()["peer"]["name"], "three");
  ASSERT_TRUE(full1->Send("ping"));
  EXPECT_EQ(full1->Read(), "pong");
}

TEST_F(OriginTest, OwnUrlIsTheDefaultAllowedOrigin) {
  Start();
  for (auto [origin, ok] : std::vector<std::pair<std::string, bool>>{
           {origin_->Url(), true}, {"http://localhost:1", false}}) {
    WsClient ws;
    ASSERT_TRUE(ws.Connect(Port(), RoomPath("ownroom1", "n", "k" + origin), origin));
    if (ok) {
      EXPECT_EQ(ws.ReadJson()["type"], "welcome");
    } else {
      EXPECT_EQ(ws.Read(), std::nullopt);
      EXPECT_EQ(ws.CloseCode(), 4003);
    }
  }
}

TEST_F(OriginTest, RejoinWithTheSameKeyReplacesTheOldMember) {
  Start();
  Json wold, wb, wnew;
  auto old = Join("rejoin01", "laptop", "same", &wold);
  auto b = Join("rejoin01", "desk", "kb", &wb);
  old->ReadJson();  // b joined
  auto fresh = Join("rejoin01", "laptop", "same", &wnew);
  EXPECT_NE(wnew["self"]["id"], wold["self"]["id"]);
  ASSERT_EQ(wnew["peers"].size(), 1u);
  EXPECT_EQ(wnew["peers"][0], wb["self"]);

  Json left = b->ReadJson();
  EXPECT_EQ(left["type"], "peer-left");
  EXPECT_EQ(left["peerId"], wold["self"]["id"]);
  EXPECT_EQ(b->ReadJson()["peer"], wnew["self"]);

  EXPECT_EQ(old->Read(), std::nullopt);
  EXPECT_EQ(old->CloseCode(), 4000);
  // The replaced socket's end does not remove the new membership.
  ASSERT_TRUE(b->Send(Signal(wnew["self"]["id"], {{"kind", "relay"}})));
  EXPECT_EQ(fresh->ReadJson()["from"], wb["self"]["id"]);
}

TEST_F(OriginTest, OversizedMessagesAreRefused) {
  Start();
  auto a = Join("bigroom1", "a", "ka");
  auto b = Join("bigroom1", "b", "kb");
  EXPECT_EQ(a->ReadJson()["type"], "peer-joined");
  ASSERT_TRUE(a->Send(std::string(1024 * 1024 + 1, 'x')));
  EXPECT_EQ(a->Read(), std::nullopt);
  EXPECT_EQ(a->CloseCode(), 1009);  // message too big
  EXPECT_EQ(b->ReadJson()["type"], "peer-left");
}

TEST_F(OriginTest, AMemberThatDoesNotReadIsDropped) {
  Start({"--message-byte-rate", "1000000000"});  // here only the queue is to bound the flood
  Json wb;
  auto a = Join("deafroom", "a", "ka");
  auto b = Join("deafroom", "b", "kb", &wb);  // reads nothing from here on
  EXPECT_EQ(a->ReadJson()["type"], "peer-joined");
  // With a million bytes of padding the whole message still fits under the limit of 1,048,576, so
  // it is not refused for its size.
  Json data = {{"kind", "candidate"}, {"pad", std::string(1000000, 'x')}};
  std::string msg = Signal(wb["self"]["id"], data).dump();
  Json first;
  // The bound of 100 messages, about 100 MB in all, is there to outrun whatever the kernel buffers
  // take before the origin's own queue fills. The loop ends at the first answer that is not a
  // pong.
  for (int i = 0; i < 100 && first.is_null(); i++) {
    ASSERT_TRUE(a->Send(msg));
    // The sender empties its own socket every tenth message. Otherwise answers would pile up there
    // and a itself could become the member that does not read.
    if (i % 10 == 9) {
      // Once the queue towards b overflowed, b is gone and a hears of it.
      a->Send("ping");
      for (auto m = a->Read(); m && *m != "pong"; m = a->Read()) {
        // Only the first message is kept. Signals sent after b was dropped may be answered with
        // errors, and those must not replace the peer-left that came before them.
        if (first.is_null()) first = *base::ParseJson(*m);
      }
    }
  }
  // If nothing but pongs came in all rounds, first is still null and the comparison fails.
  EXPECT_EQ(first, (Json{{"type", "peer-left"}, {"peerId", wb["self"]["id"]}}));
}

TEST_F(OriginTest, MembersThatDoNotReadShareOneQueueBudget) {
  // Four members that do not read, each sent 300 kB a round. Alone, each would be dropped
  // only once 2 MiB waited for it (about round 12 here, after the kernel's buffers
  // filled); the shared budget of 1 MiB drops them as soon as their queues add up to it.
  Start(
      {"--message-byte-rate", "1000000000", "--max-queued-bytes", "1048576", "--room-limit", "8"});
  auto a = Join("deafroom", "a", "ka");
  std::vector<std::unique_ptr<WsClient>> deaf;
  std::vector<std::string> ids;
  for (std::string name : {"b", "c", "d", "e"}) {
    auto d = std::make_unique<WsClient>();
    d->ShrinkReceiveBuffer();
    ASSERT_TRUE(d->Connect(Port(), RoomPath("deafroom", name, "k" + name)));
    ids.push_back(d->ReadJson()["self"]["id"]);
    EXPECT_EQ(a->ReadJson()["type"], "peer-joined");
    deaf.push_back(std::move(d));
  }
  std::set<std::string> left;
  for (int round = 0; round < 9 && left.size() < 2; round++) {
    for (const auto& id : ids) ASSERT_TRUE(a->Send(Signal(id, std::string(300000, 'x'))));
    ASSERT_TRUE(a->Send("ping"));
    std::optional<std::string> m;
    for (m = a->Read(); m && *m != "pong"; m = a->Read()) {
      Json j = *base::ParseJson(*m);
      if (j["type"] == "peer-left") left.insert(j["peerId"].get<std::string>());
    }
    ASSERT_EQ(m, "pong");  // the sender, which reads, is never dropped
  }
  EXPECT_GE(left.size(), 2u);
}

TEST_F(OriginTest, ConnectionsAreCappedPerNetworkWithPlacesKeptForNewcomers) {
  // Of 12 places one network holds 4 at most, and the last one (an eighth) goes only
  // to a network that holds none yet.
  Start({"--max-connections", "12", "--max-connections-per-network", "4"});
  std::map<std::string, std::vector<std::unique_ptr<WsClient>>> held;
  int room = 1000;
  auto open = [&](const std::string& source) {
    auto c = std::make_unique<WsClient>();
    if (!c->Connect(Port(), RoomPath("capr" + std::to_string(room++), "n", "k"), "", source)) {
      return false;
    }
    if (c->ReadJson()["type"] != "welcome") return false;
    held[source].push_back(std::move(c));
    return true;
  };
  struct Row {
    std::string Source;
    int Admitted;  // then the next one is refused
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", 4}, {"127.0.0.2", 4}, {"127.0.0.3", 3}, {"127.0.0.4", 1}, {"127.0.0.5", 0}};
  for (const auto& row : rows) {
    for (int i = 0; i < row.Admitted; i++) EXPECT_TRUE(open(row.Source)) << row.Source << " " << i;
    EXPECT_FALSE(open(row.Source)) << row.Source;
  }
  // Places freed are places again: with two gone, 127.0.0.1 is below the reserve again.
  held["127.0.0.1"].resize(2);
  EXPECT_TRUE(testing::Eventually([&] { return open("127.0.0.1"); }, std::chrono::seconds(10)));
  EXPECT_FALSE(open("127.0.0.1"));
}

TEST_F(OriginTest, RoomsPerNetworkAreCapped) {
  Start({"--max-rooms-per-network", "2"});
  auto a = Join("roomaaaa", "a", "ka");
  auto b = Join("roombbbb", "b", "kb");
  struct Row {
    std::string Room, Key, Source;
    bool Welcome;
  };
  const std::vector<Row> rows = {
      {"roomcccc", "kc", "127.0.0.1", false},  // a third room for 127.0.0.1
      {"roomaaaa", "kd", "127.0.0.1", true},   // a room it is in already
      {"roomcccc", "ke", "127.0.0.2", true},   // another network
  };
  std::vector<std::unique_ptr<WsClient>> keep;
  for (const auto& row : rows) {
    auto c = std::make_unique<WsClient>();
    ASSERT_TRUE(c->Connect(Port(), RoomPath(row.Room, "n", row.Key), "", row.Source));
    if (row.Welcome) {
      EXPECT_EQ(c->ReadJson().value("type", ""), "welcome") << row.Room << " " << row.Source;
    } else {
      EXPECT_EQ(c->Read(), std::nullopt) << row.Room;
      EXPECT_EQ(c->CloseCode(), 4003) << row.Room;
    }
    keep.push_back(std::move(c));
  }
  // Once it left a room, the network may join another.
  b->Close();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        WsClient c;
        return c.Connect(Port(), RoomPath("roomcccc", "n", "kf")) &&
               c.ReadJson()["type"] == "welcome";
      },
      std::chrono::seconds(10)));
}

TEST_F(OriginTest, AMemberAloneInItsRoomTooLongIsClosed) {
  Start({"--alone-timeout", "1"});
  Json wc;
  auto alone = Join("lonely01", "a", "ka");
  auto b = Join("pair0001", "b", "kb");
  auto c = Join("pair0001", "c", "kc", &wc);
  EXPECT_EQ(b->ReadJson()["type"], "peer-joined");
  // Pings keep a socket open, not a room: the lone member goes, the pair stays.
  auto t0 = std::chrono::steady_clock::now();
  std::optional<std::string> m;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    alone->Send("ping");  // fails once the origin closed the socket
    m = alone->Read();
  } while (m == "pong" && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8));
  EXPECT_EQ(m, std::nullopt);
  EXPECT_EQ(alone->CloseCode(), 4001);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  for (auto* member : {b.get(), c.get()}) {
    ASSERT_TRUE(member->Send("ping"));
    EXPECT_EQ(member->Read(), "pong");
  }
  // Left alone, b goes too.
  c->Close();
  Json left = b->ReadJson();
  EXPECT_EQ(left["type"], "peer-left");
  EXPECT_EQ(left["peerId"], wc["self"]["id"]);
  EXPECT_EQ(b->Read(), std::nullopt);
  EXPECT_EQ(b->CloseCode(), 4001);
}

TEST_F(OriginTest, LargeMessagesCountAgainstAByteRate) {
  Start();
  Json wb;
  auto a = Join("byterate", "a", "ka");
  auto b = Join("byterate", "b", "kb", &wb);
  EXPECT_EQ(a->ReadJson()["type"], "peer-joined");
  // Three messages of about 900 kB at once: well within the message rate, past the
  // 2 MiB byte burst.
  std::string msg = Signal(wb["self"]["id"], std::string(900000, 'x')).dump();
  // They are sent without a pause, so the allowance has no time to refill in between.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Send(msg));
  // Signals that get through are not acknowledged, so the one error is the first thing a reads.
  EXPECT_EQ(a->ReadJson(), (Json{{"type", "error"}, {"code", "rate_limited"}}));
  for (int i = 0; i < 2; i++) EXPECT_EQ(b->ReadJson()["type"], "signal") << i;
  ASSERT_TRUE(b->Send("ping"));
  EXPECT_EQ(b->Read(), "pong");  // and not a third signal
}

TEST_F(OriginTest, AFloodIsRefusedBeyondTheRate) {
  Start();
  auto a = Join("flood001", "a", "ka");
  // The number has to be well above what the message rate lets through at once, or no message
  // would be refused.
  const int sent = 1000;
  for (int i = 0; i < sent; i++) ASSERT_TRUE(a->Send("ping"));
  int pongs = 0, limited = 0;
  bool marked = false;
  // Reads until the answer to the end marker, since the number of pongs is not known beforehand.
  // Answers come in order, so by then those to the pings have been read.
  for (;;) {
    auto m = a->Read();
    ASSERT_TRUE(m.has_value());
    if (*m == "pong") {
      pongs++;
      continue;
    }
    Json j = *base::ParseJson(*m);
    if (j["code"] == "unknown_type") break;
    ASSERT_EQ(j["code"], "rate_limited");
    limited++;
    if (!marked) {
      // Once the bucket refilled a little, a message gets through again: the end marker.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // An empty object is valid JSON without a type, so its answer is unknown_type. No ping can
      // cause that, which makes it usable as the marker. It is sent once, at the first refusal.
      ASSERT_TRUE(a->Send("{}"));
      marked = true;
    }
  }
  EXPECT_GE(limited, 1);
  EXPECT_LT(pongs, sent);
}

TEST_F(OriginTest, IceServersAreTheConfiguredStunUrls) {
  Start();
  auto r = HttpDo(Port(), verb::get, "/api/trelm/ice");
  EXPECT_EQ(r.Status, 200u);
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(*base::ParseJson(r.Body),
            (Json{{"iceServers", {{{"urls", {"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"}}}}}}));
  EXPECT_EQ(HttpDo(Port(), verb::post, "/api/trelm/ice").Status, 405u);
}

TEST_F(OriginTest, RelayCredentialsFollowTheSharedSecretSchemeUpToTheQuota) {
  Start({"--relay-quota", "3", "--relay-ttl", "600"});
  for (int i = 0; i < 3; i++) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto r = HttpDo(Port(), verb::post, "/api/trelm/relay");
    ASSERT_EQ(r.Status, 200u) << r.Body;
    Json j = *base::ParseJson(r.Body);
    ASSERT_EQ(j["iceServers"].size(), 1u);
    Json s = j["iceServers"][0];
    EXPECT_EQ(s["urls"],
              (Json{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));
    EXPECT_EQ(s["credentialType"], "password");
    std::string user = s["username"];
    auto colon = user.find(':');
    ASSERT_NE(colon, std::string::npos);
    int64_t expiry = std::stoll(user.substr(0, colon));
    EXPECT_GE(expiry, now + 600);
    EXPECT_LE(expiry, now + 602);
    EXPECT_GT(user.size(), colon + 1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), kSecret, static_cast<int>(strlen(kSecret)),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
    EXPECT_EQ(s["credential"],
              base::StdEncode(std::string_view(reinterpret_cast<char*>(mac), len)));
  }
  auto over = HttpDo(Port(), verb::post, "/api/trelm/relay");
  EXPECT_EQ(over.Status, 429u);
  EXPECT_EQ(base::ParseJson(over.Body)->at("error").at("code"), "relay_quota_exceeded");
  EXPECT_EQ(HttpDo(Port(), verb::get, "/api/trelm/relay").Status, 405u);
  // The secret never shows in the output.
  EXPECT_EQ(origin_->Output().find(kSecret), std::string::npos);
}

// Browsers send an Origin with every POST, also the "simple" text/plain ones that need
// no preflight; programs send none. A page of another site is refused before its
// request counts, so it cannot spend the allowances of the network it runs in.
TEST_F(OriginTest, RelayAndReportsRefusePagesOfOtherSites) {
  Start({"--relay-quota", "3", "--report-quota", "3"});
  const std::string own = origin_->Url();
  const std::string local = "localhost:" + std::to_string(Port());
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* What;
    HeaderList Headers;
    bool Allowed;
  };
  const std::vector<Case> cases = {
      {"another site", {{"Origin", "https://evil.example"}}, false},
      {"another site, text/plain",
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}},
       false},
      {"an opaque origin", {{"Origin", "null"}}, false},
      {"another port of this host", {{"Origin", "http://127.0.0.1:1"}}, false},
      {"a name this server was not asked by", {{"Origin", "http://" + local}}, false},
      {"the own url over another scheme",
       {{"Origin", "https://127.0.0.1:" + std::to_string(Port())}},
       false},
      {"a program", {}, true},
      {"a page of this server", {{"Origin", own + "/"}, {"Content-Type", "text/plain"}}, true},
      {"a page of this server under the name it was asked by",
       {{"Origin", "http://" + local}, {"Host", local}},
       true},
  };
  Json report = {{"app", "veltrane"}, {"kind", "error"}, {"message", "m"}};
  int stored = 0;
  for (const auto& c : cases) {
    auto relay = HttpDo(Port(), verb::post, "/api/trelm/relay", "", "127.0.0.1", c.Headers);
    auto rep =
        HttpDo(Port(), verb::post, "/api/app-reports", report.dump(), "127.0.0.1", c.Headers);
    if (c.Allowed) {
      EXPECT_EQ(relay.Status, 200u) << c.What << ": " << relay.Body;
      EXPECT_EQ(rep.Status, 204u) << c.What << ": " << rep.Body;
      stored++;
    } else {
      for (const auto* r : {&relay, &rep}) {
        EXPECT_EQ(r->Status, 403u) << c.What;
        auto j = base::ParseJson(r->Body);
        ASSERT_TRUE(j) << c.What;
        EXPECT_EQ(j->value("error", Json::object()).value("code", ""), "origin_not_allowed")
            << c.What;
      }
    }
  }
  // The refused requests took nothing: the allowed ones used the allowances exactly.
  EXPECT_EQ(HttpDo(Port(), verb::post, "/api/trelm/relay").Status, 429u);
  EXPECT_EQ(HttpDo(Port(), verb::post, "/api/app-reports", report.dump()).Status, 429u);
  std::string line = report.dump() + "\n";
  std::string all;
  for (int i = 0; i < stored; i++) all += line;
  EXPECT_EQ(*base::ReadFile(dir_ + "/reports.jsonl"), all);
}

TEST_F(OriginTest, RelayAndReportsTakeTheConfiguredOrigins) {
  Start({"--allowed-origin", "https://app.example/"});
  for (auto [origin, ok] : std::vector<std::pair<std::string, bool>>{{"https://app.example", true},
                                                                     {"https://APP.example/", true},
                                                                     {origin_->Url(), false}}) {
    std::vector<std::pair<std::string, std::string>> h = {{"Origin", origin}};
    unsigned relay = ok ? 200u : 403u, rep = ok ? 204u : 403u;
    EXPECT_EQ(HttpDo(Port(), verb::post, "/api/trelm/relay", "", "127.0.0.1", h).Status, relay)
        << origin;
    EXPECT_EQ(HttpDo(Port(), verb::post, "/api/app-reports", R"({"a":"b"})", "127.0.0.1", h).Status,
              rep)
        << origin;
  }
}

TEST_F(OriginTest, DownloadsServeFilesOfTheDirectoryOnly) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/outside", "private"));
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/dl/veltrane-1.bin", content));
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/dl/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(dir_ + "/dl/sub"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/dl/sub/inner", "inner"));
  Start();

  auto r = HttpDo(Port(), verb::get, "/downloads/veltrane-1.bin");
  EXPECT_EQ(r.Status, 200u);
  EXPECT_EQ(r.ContentType, "application/octet-stream");
  EXPECT_EQ(r.ContentLength, std::to_string(content.size()));
  EXPECT_TRUE(r.Body == content);

  for (std::string bad : {"/downloads/../outside", "/downloads/..%2Foutside", "/downloads/link",
                          "/downloads/sub", "/downloads/sub/inner", "/downloads/", "/downloads/..",
                          "/downloads/missing", "/downloads/%zz", "/downloads/veltrane-1.bin%00"}) {
    auto b = HttpDo(Port(), verb::get, bad);
    EXPECT_EQ(b.Status, 404u) << bad;
    EXPECT_EQ(b.Body.find("private"), std::string::npos) << bad;
  }
}

TEST_F(OriginTest, ReportsAreObjectsOfStringsAppendedAsLines) {
  Start();
  Json report = {{"app", "veltrane"}, {"kind", "error"}, {"message", "line one\nline \"two\""}};
  for (int i = 0; i < 2; i++) {
    auto r = HttpDo(Port(), verb::post, "/api/app-reports", report.dump(2));
    EXPECT_GE(r.Status, 200u);
    EXPECT_LT(r.Status, 300u);
  }
  const std::vector<std::string> refused = {"",
                                            "[]",
                                            "\"text\"",
                                            "{\"a\":1}",
                                            "{\"a\":{\"b\":\"c\"}}",
                                            "{\"a\":null}",
                                            "{\"a\":\"b\"",
                                            "{\"a\":\"" + std::string(64 * 1024, 'x') + "\"}"};
  for (const auto& body : refused) {
    EXPECT_EQ(HttpDo(Port(), verb::post, "/api/app-reports", body).Status, 400u)
        << body.substr(0, 40);
  }
  EXPECT_EQ(HttpDo(Port(), verb::get, "/api/app-reports").Status, 405u);

  // A client that asks before sending its body is told to go on.
  net::io_context ioc;
  Tcp::socket s(ioc);
  s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), Port()));
  testing::SetReadTimeout(s, 10);
  std::string body = report.dump();
  net::write(s, net::buffer("POST /api/app-reports HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  beast::flat_buffer buf;
  bhttp::response<bhttp::empty_body> goOn;
  bhttp::read(s, buf, goOn);
  EXPECT_EQ(goOn.result_int(), 100u);
  net::write(s, net::buffer(body));
  bhttp::response<bhttp::string_body> done;
  bhttp::read(s, buf, done);
  EXPECT_EQ(done.result_int(), 204u);

  std::string line = report.dump() + "\n";
  EXPECT_EQ(*base::ReadFile(dir_ + "/reports.jsonl"), line + line + line);
}

TEST_F(OriginTest, ReportsAreCappedPerNetworkAndDayAndTheFileRotates) {
  Start({"--report-quota", "3", "--reports-max-bytes", "300"});
  std::vector<std::string> stored;
  auto post = [&](const std::string& source, int n) {
    Json report = {
        {"app", "veltrane"},
        {"message", "report " + std::to_string(n) + " from " + source + std::string(40, '.')}};
    auto r = HttpDo(Port(), verb::post, "/api/app-reports", report.dump(), source);
    if (r.Status == 204) stored.push_back(report.dump() + "\n");
    return r;
  };
  int n = 0;
  for (std::string source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(post(source, n++).Status, 204u) << source << " " << i;
    auto over = post(source, n++);
    EXPECT_EQ(over.Status, 429u) << source;
    EXPECT_EQ(base::ParseJson(over.Body)->at("error").at("code"), "report_quota_exceeded");
    // A report that is not valid is refused as such, whatever the count.
    EXPECT_EQ(HttpDo(Port(), verb::post, "/api/app-reports", "[]", source).Status, 400u);
  }
  // Twelve lines of about 90 bytes went through files of at most 300 bytes: what is kept
  // is the newest lines, in two files, each within the limit.
  auto current = base::ReadFile(dir_ + "/reports.jsonl");
  auto older = base::ReadFile(dir_ + "/reports.jsonl.1");
  ASSERT_TRUE(current && older);
  EXPECT_LE(current->size(), 300u);
  EXPECT_LE(older->size(), 300u);
  EXPECT_FALSE(older->empty());
  EXPECT_FALSE(fs::exists(dir_ + "/reports.jsonl.2"));
  std::string newest;
  for (const auto& line : stored) newest += line;
  std::string kept = *older + *current;
  ASSERT_LE(kept.size(), newest.size());
  EXPECT_EQ(kept, newest.substr(newest.size() - kept.size()));
  EXPECT_EQ(kept.front(), '{');  // whole lines only
}

TEST_F(OriginTest, MalformedRequestsGet4xxAndTheServerGoesOn) {
  Start();
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /api/trelm/ice HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST /api/app-reports HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
      {"GET /api/trelm/ice HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       431},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"GET /api/trelm/rooms/x/other HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
       "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
  };
  for (const auto& [bytes, status] : cases) {
    EXPECT_EQ(testing::RawStatus(Port(), bytes), status) << bytes.substr(0, 40);
  }
  EXPECT_EQ(HttpDo(Port(), verb::get, "/api/trelm/ice").Status, 200u);
  EXPECT_FALSE(origin_->Process().Wait(std::chrono::milliseconds(0)).has_value());
}

TEST_F(OriginTest, AnIdleClientIsDropped) {
  Start();
  net::io_context ioc;
  Tcp::socket s(ioc);
  s.connect(Tcp::endpoint(net::ip::make_address("127.0.0.1"), Port()));
  testing::SetReadTimeout(s, 30);
  net::write(s, net::buffer(std::string("GET /api/trelm/ice HTTP/1.1\r\n")));  // never finished
  char c;
  beast::error_code ec;
  auto t0 = std::chrono::steady_clock::now();
  s.read_some(net::buffer(&c, 1), ec);
  EXPECT_EQ(ec, net::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(OriginTest, ServesTlsWithTheGivenCertificate) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -keyout " +
      dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Start({"--tls-cert", dir_ + "/cert.pem", "--tls-key", dir_ + "/key.pem"});
  EXPECT_EQ(origin_->Url(), "https://127.0.0.1:" + std::to_string(Port()));
  auto r = testing::HttpsGet(Port(), "/api/trelm/ice");
  EXPECT_EQ(r.Status, 200u);
  EXPECT_NE(r.Body.find("stun:127.0.0.1:3478"), std::string::npos);
  // TLS 1.2 only with forward secrecy and authenticated encryption.
  const std::vector<std::pair<std::string, unsigned>> tls12 = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 200},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 200},
      {"ECDHE-ECDSA-AES128-SHA", 0},
      {"ECDHE-ECDSA-AES256-SHA384", 0},
  };
  for (const auto& [suite, status] : tls12) {
    EXPECT_EQ(testing::HttpsGet(Port(), "/api/trelm/ice", suite).Status, status) << suite;
  }
  auto w = base::ParseJson(testing::WssFirstMessage(Port(), RoomPath("tlsroom1", "n", "k")));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["type"], "welcome");
  // Plain HTTP on the TLS port gets nowhere, and the server goes on.
  EXPECT_EQ(HttpDo(Port(), verb::get, "/api/trelm/ice").Status, 0u);
  EXPECT_EQ(testing::HttpsGet(Port(), "/api/trelm/ice").Status, 200u);
}

}  // namespace
}  // namespace veltrane
