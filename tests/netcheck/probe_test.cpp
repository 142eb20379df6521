// The network check's classification, its JSON, and whole probes against small
// STUN servers on 127.0.0.1 that answer rightly, wrongly or not at all.
#include "netcheck/probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "netcheck/responder.h"

namespace veltrane::netcheck {
namespace {

using testing::Answer;
using testing::Responder;
using Strings = std::vector<std::string>;

TEST(ClassifyTest, Table) {
  struct Case {
    const char* Name;
    int Resolved;
    Strings Answers;
    netcheck::Kind Kind;
    const char* Pub;
  };
  const Case cases[] = {
      {"nothing resolved", 0, {}, Kind::kOffline, ""},
      {"resolved, silent", 2, {}, Kind::kBlocked, ""},
      {"one answer", 2, {"192.0.2.1:4000"}, Kind::kDirect, "192.0.2.1:4000"},
      {"same answers",
       3,
       {"192.0.2.1:4000", "192.0.2.1:4000", "192.0.2.1:4000"},
       Kind::kDirect,
       "192.0.2.1:4000"},
      {"other port", 2, {"192.0.2.1:4000", "192.0.2.1:4001"}, Kind::kRestricted, "192.0.2.1:4000"},
      {"other address",
       2,
       {"192.0.2.1:4000", "192.0.2.9:4000"},
       Kind::kRestricted,
       "192.0.2.1:4000"},
      {"only the last differs",
       3,
       {"192.0.2.1:4000", "192.0.2.1:4000", "192.0.2.1:5"},
       Kind::kRestricted,
       "192.0.2.1:4000"},
      {"first one differs",
       3,
       {"192.0.2.1:5", "192.0.2.1:4000", "192.0.2.1:4000"},
       Kind::kRestricted,
       "192.0.2.1:5"},
  };
  for (const Case& c : cases) {
    Result r = Classify(c.Resolved, c.Answers, 1234);
    EXPECT_EQ(r.Kind, c.Kind) << c.Name;
    EXPECT_EQ(r.Public, c.Pub) << c.Name;
    EXPECT_EQ(r.Checked, 1234) << c.Name;
  }
}

TEST(ResultTest, Json) {
  struct Case {
    Result R;
    const char* Want;
  };
  const Case cases[] = {
      {{Kind::kDirect, "192.0.2.1:4000", 1700000000123},
       R"({"kind":"direct","public":"192.0.2.1:4000","checked":1700000000123})"},
      {{Kind::kRestricted, "[2001:db8::1]:9", 5},
       R"({"kind":"restricted","public":"[2001:db8::1]:9","checked":5})"},
      {{Kind::kBlocked, "", 7}, R"({"kind":"blocked","checked":7})"},
      {{Kind::kOffline, "", 0}, R"({"kind":"offline","checked":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.R.ToJson().dump(), c.Want);
}

// One probe over servers that answer in the given ways.
struct ProbeCase {
  const char* Name;
  std::vector<std::pair<Answer, int>> Servers;  // how each answers, and its port offset
  netcheck::Kind Kind;
  std::function<std::string(uint16_t localPort)> Pub;
  std::vector<int> Requests;  // what each server received
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.Name;
}

std::string Loopback(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, Classifies) {
  const ProbeCase& c = GetParam();
  std::vector<std::unique_ptr<Responder>> servers;
  Strings targets;
  for (auto [answer, offset] : c.Servers) {
    servers.push_back(std::make_unique<Responder>(answer, offset));
    targets.push_back(servers.back()->Target());
  }
  auto socket = StunSocket::Open();
  ASSERT_TRUE(socket);
  uint16_t local = socket->LocalPort();
  ASSERT_NE(local, 0);
  int64_t before = base::NowMillis();
  Result r = Probe(base::Context::Background(), *socket, targets);
  EXPECT_EQ(KindName(r.Kind), KindName(c.Kind));
  EXPECT_EQ(r.Public, c.Pub(local));
  EXPECT_GE(r.Checked, before);
  EXPECT_LE(r.Checked, base::NowMillis());
  for (size_t i = 0; i < servers.size(); i++)
    EXPECT_EQ(servers[i]->Requests(), c.Requests[i]) << "server " << i;
}

std::string None(uint16_t) {
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ProbeTest,
    ::testing::Values(
        ProbeCase{"SameAddress",
                  {{Answer::kReflect, 0}, {Answer::kReflect, 0}},
                  Kind::kDirect,
                  Loopback,
                  {1, 1}},
        ProbeCase{"DifferentPorts",
                  {{Answer::kReflect, 0}, {Answer::kReflect, 1}},
                  Kind::kRestricted,
                  Loopback,
                  {1, 1}},
        ProbeCase{"FirstAnswerIsPublic",
                  {{Answer::kReflect, 1}, {Answer::kReflect, 0}},
                  Kind::kRestricted,
                  [](uint16_t p) { return Loopback(p + 1); },
                  {1, 1}},
        ProbeCase{"NeverAnswers", {{Answer::kSilent, 0}}, Kind::kBlocked, None, {2}},
        ProbeCase{"AnswersFromAnotherPort", {{Answer::kOtherPort, 0}}, Kind::kBlocked, None, {2}},
        ProbeCase{"IgnoresNoise", {{Answer::kNoiseThenTrue, 0}}, Kind::kDirect, Loopback, {1}},
        ProbeCase{"ErrorResponse", {{Answer::kErrorResponse, 0}}, Kind::kBlocked, None, {1}},
        ProbeCase{"MappedIPv6",
                  {{Answer::kIPv6, 0}},
                  Kind::kDirect,
                  [](uint16_t p) { return "[2001:db8::7]:" + std::to_string(p); },
                  {1}},
        ProbeCase{"SilentServerDoesNotCount",
                  {{Answer::kSilent, 0}, {Answer::kReflect, 0}},
                  Kind::kDirect,
                  Loopback,
                  {2, 1}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.Name; });

TEST(ProbeOfflineTest, UnresolvableTargets) {
  // None of these needs a lookup that leaves the machine.
  const Strings cases[] = {
      {},
      {"nonexistent.invalid:3478"},
      {"NONEXISTENT.INVALID.:3478"},
      {"[::1]:3478"},       // no IPv4 address
      {"127.0.0.1:70000"},  // no such port
      {":3478"},            // no host
      {"127.0.0.1"},        // no port
      {"127.0.0.1:"},       // empty port
  };
  for (const Strings& targets : cases) {
    Result r = Probe(base::Context::Background(), targets);
    EXPECT_EQ(KindName(r.Kind), "offline") << (targets.empty() ? "" : targets[0]);
    EXPECT_EQ(r.Public, "");
  }
}

TEST(ProbeOfflineTest, UnresolvedTargetIsNotCounted) {
  Responder server(Answer::kReflect);
  // localhost comes from the hosts file: a name that resolves without leaving the machine.
  Result r = Probe(base::Context::Background(),
                   {"nonexistent.invalid:3478", "localhost:" + std::to_string(server.Port())});
  EXPECT_EQ(KindName(r.Kind), "direct");
  EXPECT_TRUE(r.Public.starts_with("127.0.0.1:")) << r.Public;
  EXPECT_EQ(server.Requests(), 1);
}

TEST(ProbeContextTest, EndedContextAsksNobody) {
  Responder server(Answer::kReflect);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  Result r = Probe(ctx, {server.Target()});
  EXPECT_EQ(KindName(r.Kind), "offline");
  EXPECT_EQ(server.Requests(), 0);
}

TEST(ProbeContextTest, CancelEndsTheWait) {
  Responder first(Answer::kSilent), second(Answer::kReflect);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancel as soon as the first server holds its first request: the probe must
  // stop waiting for it (no second attempt) and ask no further server.
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && first.Requests() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx->Cancel();
  });
  Result r = Probe(ctx, {first.Target(), second.Target()});
  canceller.join();
  EXPECT_EQ(KindName(r.Kind), "blocked");
  EXPECT_EQ(first.Requests(), 1);
  EXPECT_EQ(second.Requests(), 0);
}

}  // namespace
}  // namespace veltrane::netcheck
