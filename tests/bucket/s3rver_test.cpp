// The storage client against a real S3-compatible server (npm s3rver on
// 127.0.0.1), and against a scripted local server for answers that a good
// service never gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bucket/client.h"
#include "bucket/scripted_server.h"
#include "bucket/xml.h"
#include "support/process.h"

namespace veltrane::bucket {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedServer;
using testing::Seen;
namespace fs = std::filesystem;

constexpr uint64_t kPart = 64ull << 20;

std::string MakeTempDir() {
  std::string tmpl = ::testing::TempDir() + "/vt-bucket-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sparse file of size bytes with marks at the start, around the part boundary
// and at the end, so that a misplaced or lost part shows.
void MakeFile(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  auto mark = [&](uint64_t at, const std::string& text) {
    std::string t = text.substr(0, static_cast<size_t>(std::min<uint64_t>(text.size(), size - at)));
    ASSERT_EQ(::pwrite(fd, t.data(), t.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(t.size()));
  };
  mark(0, "the first bytes of the file");
  mark(kPart - 7, "0123456789abcdef");
  mark(size - 1, "Z");
  ::close(fd);
}

base::Ctx Ctx(std::chrono::seconds limit = 60s) {
  return base::Context::WithTimeout(base::Context::Background(), limit);
}

std::shared_ptr<Client> NewClient(const std::string& endpoint,
                                  const std::string& bucket = "vt-bucket", Client::Now now = {},
                                  const std::string& access = "S3RVER",
                                  const std::string& prefix = "") {
  auto c = Client::New(Config{.Endpoint = endpoint,
                              .Region = "",
                              .Bucket = bucket,
                              .Prefix = prefix,
                              .AccessKey = access,
                              .SecretKey = "S3RVER"},
                       std::move(now));
  return c ? *c : nullptr;
}

// s3rver with a fresh directory for the tests of one process.
class S3rverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = MakeTempDir();
    const std::string root = VELTRANE_TEST_SOURCE_DIR;
    std::string log = dir_ + "/s3rver.log";
    fs::create_directory(dir_ + "/s3");
    server_ = new veltrane::testing::Child("/usr/bin/node",
                                           {root + "/tests/bucket/s3rver.js", dir_ + "/s3"},
                                           {{"NODE_PATH", root + "/tests/node/node_modules"}}, log);
    veltrane::testing::Eventually(
        [&] {
          std::string text = ReadFile(log);
          size_t at = text.find("port ");
          if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
          endpoint_ = "http://127.0.0.1:" + std::to_string(std::stoi(text.substr(at + 5)));
          return true;
        },
        20s);
  }
  static void TearDownTestSuite() {
    server_->Signal(SIGTERM);
    server_->Wait(5s);
    delete server_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty()) << ReadFile(dir_ + "/s3rver.log");
    client_ = NewClient(endpoint_);
    ASSERT_TRUE(client_);
  }

  // Where s3rver keeps an object's bytes.
  static std::string StoredPath(const std::string& bucket, const std::string& key) {
    return dir_ + "/s3/" + bucket + "/" + key + "._S3rver_object";
  }

  static inline std::string dir_;
  static inline std::string endpoint_;
  static inline veltrane::testing::Child* server_ = nullptr;
  std::shared_ptr<Client> client_;
};

TEST_F(S3rverTest, PutHeadGetDelete) {
  const std::string data = "0123456789abcdefghij";
  auto ctx = Ctx();
  ASSERT_TRUE(client_->PutBytes(ctx, "notes/a.txt", data, {{"Root", "r1"}, {"piece-size", "1024"}},
                                "text/plain"));
  auto head = client_->Head(ctx, "notes/a.txt");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Size, data.size());
  EXPECT_EQ(head->Meta, (Metadata{{"root", "r1"}, {"piece-size", "1024"}}));

  struct Case {
    int64_t Offset, Length;
    std::string Want;
  };
  const Case cases[] = {{0, -1, data}, {10, -1, "abcdefghij"}, {3, 4, "3456"}, {0, 1, "0"}};
  for (const auto& c : cases) {
    auto got = client_->GetBytes(ctx, "notes/a.txt", c.Offset, c.Length, 1024);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.Want) << c.Offset << " " << c.Length;
  }
  auto tooLong = client_->GetBytes(ctx, "notes/a.txt", 0, -1, 19);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Kind(), base::ErrorKind::kInvalid);

  ASSERT_TRUE(client_->Delete(ctx, "notes/a.txt"));
  auto gone = client_->Head(ctx, "notes/a.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Kind(), base::ErrorKind::kNotFound);
  EXPECT_TRUE(client_->Delete(ctx, "notes/a.txt"));  // a missing key counts as deleted

  auto missing = client_->GetBytes(ctx, "notes/a.txt", 0, -1, 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().Text(),
            "storage answered 404 NoSuchKey: The specified key does not exist.");
}

TEST_F(S3rverTest, KeyWithSpacesPlusAndUnicode) {
  const std::string key = "dir one/résumé +plus~ 文件 (1).txt";
  auto ctx = Ctx();
  ASSERT_TRUE(client_->PutBytes(ctx, key, "odd name", {}, "text/plain"));
  // The server decoded the key to the very bytes we meant.
  EXPECT_EQ(ReadFile(StoredPath("vt-bucket", key)), "odd name");
  auto got = client_->GetBytes(ctx, key, 0, -1, 100);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "odd name");
  ASSERT_TRUE(client_->Delete(ctx, key));
  EXPECT_FALSE(fs::exists(StoredPath("vt-bucket", key)));
}

TEST_F(S3rverTest, PutFileWholeAndInParts) {
  for (uint64_t size : {kPart, kPart + 1}) {
    SCOPED_TRACE(size);
    std::string path = dir_ + "/big.bin";
    MakeFile(path, size);
    std::string key = "big/" + std::to_string(size) + ".bin";
    auto ctx = Ctx(120s);
    auto st = client_->PutFile(ctx, key, path, {{"root", "big-root"}});
    ASSERT_TRUE(st) << st.error().Text();
    auto head = client_->Head(ctx, key);
    ASSERT_TRUE(head) << head.error().Text();
    EXPECT_EQ(head->Size, size);
    EXPECT_EQ(head->Meta, (Metadata{{"root", "big-root"}}));
    auto back = client_->GetBytes(ctx, key, 0, -1, static_cast<size_t>(size));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == ReadFile(path));
    auto across = client_->GetBytes(ctx, key, static_cast<int64_t>(kPart) - 7, 16, 16);
    ASSERT_TRUE(across);
    EXPECT_EQ(*across, size > kPart ? "0123456Z" : "012345Z");  // the last byte is "Z"
    ASSERT_TRUE(client_->Delete(ctx, key));
  }
}

TEST_F(S3rverTest, CheckWritesReadsAndDeletes) {
  auto prefixed = NewClient(endpoint_, "vt-bucket", {}, "S3RVER", "team/x");
  ASSERT_TRUE(prefixed);
  for (const auto& c : {client_, prefixed}) {
    auto st = c->Check(Ctx());
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Nothing of the checks stays behind.
  for (const std::string dir : {"/s3/vt-bucket/.veltrane", "/s3/vt-bucket/team/x/.veltrane"}) {
    if (!fs::exists(dir_ + dir)) continue;
    for (const auto& e : fs::directory_iterator(dir_ + dir)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
}

TEST_F(S3rverTest, SetCORSKeepsOtherRulesAndReplacesOurs) {
  auto ctx = Ctx();
  ASSERT_TRUE(client_->SetCORS(ctx, {"https://a.example"}));
  ASSERT_TRUE(client_->SetCORS(ctx, {"https://b.example", "https://c.example"}));
  auto rules = xml::DecodeCORS(ReadFile(dir_ + "/s3/vt-bucket/._S3rver_cors.xml"));
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].ID, "veltrane");
  EXPECT_EQ((*rules)[0].Origins,
            (std::vector<std::string>{"https://b.example", "https://c.example"}));
  EXPECT_EQ((*rules)[0].Methods, (std::vector<std::string>{"GET", "PUT", "HEAD"}));
  EXPECT_EQ((*rules)[0].Expose,
            (std::vector<std::string>{"ETag", "Content-Length", "Content-Range"}));
  EXPECT_EQ((*rules)[0].MaxAge, 3600);
  EXPECT_EQ((*rules)[1].ID, "theirs");
  EXPECT_EQ((*rules)[1].Origins, (std::vector<std::string>{"https://other.example"}));

  // A bucket without rules (path addressing: its name has a dot) gets ours alone.
  auto dotted = NewClient(endpoint_, "vt.dotted");
  ASSERT_TRUE(dotted);
  ASSERT_TRUE(dotted->SetCORS(ctx, {"https://a.example"}));
  auto only = xml::DecodeCORS(ReadFile(dir_ + "/s3/vt.dotted/._S3rver_cors.xml"));
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].Origins, (std::vector<std::string>{"https://a.example"}));
}

TEST_F(S3rverTest, PresignedLinks) {
  std::string data;
  for (int i = 0; i < 100; i++) data += static_cast<char>('a' + i % 26);
  auto ctx = Ctx();
  ASSERT_TRUE(client_->PutBytes(ctx, "links/file one.bin", data, {}, "application/octet-stream"));
  std::string link = client_->Presign("GET", "links/file one.bin", 72h);
  EXPECT_TRUE(ValidLink(link)) << link;

  struct Case {
    int64_t Offset, Length;
    std::string Want;
  };
  const Case cases[] = {{0, -1, data}, {10, 20, data.substr(10, 20)}, {50, -1, data.substr(50)}};
  for (const auto& c : cases) {
    std::string got;
    auto st = GetLink(ctx, link, c.Offset, c.Length, [&](std::span<const char> p) {
      got.append(p.data(), p.size());
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, c.Want) << c.Offset;
  }

  // A link made three hours ago for one hour is refused by the service.
  auto past =
      NewClient(endpoint_, "vt-bucket", [] { return std::chrono::system_clock::now() - 3h; });
  std::string old = past->Presign("GET", "links/file one.bin", 1h);
  auto expired = GetLink(ctx, old, 0, -1, [](std::span<const char>) { return base::Ok(); });
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "storage link answered 403");
}

TEST_F(S3rverTest, RefusalsDecodeCodeAndMessage) {
  auto ctx = Ctx();
  auto stranger = NewClient(endpoint_, "vt-bucket", {}, "NOBODY");
  auto st = stranger->PutBytes(ctx, "x", "x", {}, "text/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "storage answered 403 InvalidAccessKeyId: The AWS Access Key Id you provided does not "
            "exist in our records.");

  // The signing clock is the one given: an hour off is too far for the service.
  auto skewed =
      NewClient(endpoint_, "vt-bucket", [] { return std::chrono::system_clock::now() - 1h; });
  st = skewed->PutBytes(ctx, "x", "x", {}, "text/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "storage answered 403 RequestTimeTooSkewed: The difference between the request time "
            "and the current time is too large.");

  auto noBucket = NewClient(endpoint_, "no-such-bucket");
  auto head = noBucket->Head(ctx, "x");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().Kind(), base::ErrorKind::kNotFound);
}

TEST(ValidLink, Table) {
  struct Case {
    std::string Link;
    bool Want;
  };
  const Case cases[] = {
      {"https://b.s3.amazonaws.com/k?X-Amz-Signature=1", true},
      {"http://127.0.0.1:4568/b/k", true},
      {"http://localhost/b/k", true},
      {"http://[::1]:80/b/k", true},
      {"http://example.com/b/k", false},
      {"https:///b/k", false},
      {"ftp://example.com/b/k", false},
      {"example.com/b/k", false},
      {"https://example.com/" + std::string(4096 - 20, 'a'), false},
      {"https://example.com/" + std::string(4095 - 20, 'a'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidLink(c.Link), c.Want) << c.Link.substr(0, 60);
  }
}

// --- answers of a scripted server ---

std::shared_ptr<Client> ScriptedClient(const ScriptedServer& server) {
  return NewClient(server.Endpoint(), "vt-bucket");
}

Reply Xml(int status, const std::string& body) {
  return Reply{.Status = status,
               .Headers = {{"Content-Type", "application/xml"}},
               .Body = body,
               .Mode = Reply::Sending::kWhole};
}

TEST(Scripted, RangeHeaderAndIgnoredRange) {
  const std::string object = "0123456789abcdefghijklmnopqrstuv";
  // A service that ignores ranges and always answers the whole object.
  ScriptedServer server([&](const Seen&) {
    return Reply{.Status = 200, .Headers = {}, .Body = object, .Mode = Reply::Sending::kWhole};
  });
  auto client = ScriptedClient(server);
  struct Case {
    int64_t Offset, Length;
    std::string Range, Want;
  };
  const Case cases[] = {{0, -1, "<absent>", object},
                        {10, -1, "bytes=10-", object.substr(10)},
                        {10, 5, "bytes=10-14", "abcde"},
                        {0, 3, "bytes=0-2", "012"}};
  for (const auto& c : cases) {
    auto got = client->GetBytes(Ctx(), "k", c.Offset, c.Length, 100);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.Want);
    EXPECT_EQ(server.Requests().back().Header("range"), c.Range);
  }
  // The same through a link.
  std::string got;
  auto st =
      GetLink(Ctx(), server.Endpoint() + "/vt-bucket/k?sig=1", 20, 4, [&](std::span<const char> p) {
        got.append(p.data(), p.size());
        return base::Ok();
      });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got, "klmn");
  EXPECT_EQ(server.Requests().back().Header("range"), "bytes=20-23");
}

TEST(Scripted, BadAnswersGiveClearErrors) {
  ScriptedServer server([](const Seen& s) {
    if (s.Target.starts_with("/vt-bucket/malformed")) return Xml(500, "<Error><Code>Bro");
    if (s.Target.starts_with("/vt-bucket/short")) {
      return Reply{.Status = 200,
                   .Headers = {},
                   .Body = std::string(100, 'x'),
                   .Mode = Reply::Sending::kShort};
    }
    if (s.Target.starts_with("/vt-bucket/silent")) {
      return Reply{.Status = 200, .Headers = {}, .Body = "", .Mode = Reply::Sending::kSilent};
    }
    if (s.Target.starts_with("/vt-bucket/link"))
      return Xml(403, "<Error><Code>AccessDenied</Code></Error>");
    return Xml(200, "");
  });
  auto client = ScriptedClient(server);

  auto malformed = client->GetBytes(Ctx(), "malformed", 0, -1, 100);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Text(), "storage answered 500");

  auto shortBody = client->GetBytes(Ctx(), "short", 0, -1, 1000);
  ASSERT_FALSE(shortBody);
  EXPECT_TRUE(shortBody.error().Text().starts_with("storage request failed: "))
      << shortBody.error().Text();

  auto silent = client->Head(Ctx(1s), "silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Kind(), base::ErrorKind::kDeadline);

  auto link = GetLink(Ctx(), server.Endpoint() + "/vt-bucket/link", 0, -1,
                      [](std::span<const char>) { return base::Ok(); });
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "storage link answered 403");

  auto refused = GetLink(Ctx(), "http://example.com/vt-bucket/link", 0, -1,
                         [](std::span<const char>) { return base::Ok(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), base::ErrorKind::kInvalid);
}

TEST(Scripted, CheckComparesWhatComesBack) {
  ScriptedServer server([](const Seen& s) {
    if (s.Method == "GET") {
      return Reply{.Status = 200,
                   .Headers = {},
                   .Body = "Veltrane storage check?",
                   .Mode = Reply::Sending::kWhole};
    }
    return Reply{.Status = s.Method == "DELETE" ? 204 : 200,
                 .Headers = {},
                 .Body = "",
                 .Mode = Reply::Sending::kWhole};
  });
  // 2026-12-15T09:30:00Z is 1797327000000000000 ns, "dnl78x5c1kw0" in base 36.
  const auto at = std::chrono::system_clock::time_point(
                      std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) +
                  9h + 30min;
  auto client = NewClient(
      server.Endpoint(), "vt-bucket", [at] { return at; }, "S3RVER", "pre");
  auto st = client->Check(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage returned something else than was written");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);  // the object stays for a look: no delete
  EXPECT_EQ(seen[0].Method, "PUT");
  EXPECT_EQ(seen[0].Target, "/vt-bucket/pre/.veltrane/check-dnl78x5c1kw0");
  EXPECT_EQ(seen[0].Body, "Veltrane storage check");
  EXPECT_EQ(seen[0].Header("content-type"), "text/plain");
  EXPECT_EQ(seen[1].Method, "GET");
  EXPECT_EQ(seen[1].Target, seen[0].Target);
  EXPECT_EQ(seen[1].Header("range"), "<absent>");
}

TEST(Scripted, ConnectionsAreReused) {
  ScriptedServer server(
      [](const Seen& s) {
        return Reply{.Status = s.Method == "DELETE" ? 204 : 200,
                     .Headers = {},
                     .Body = s.Method == "GET" ? "body" : "",
                     .Mode = Reply::Sending::kWhole};
      },
      /*keepAlive=*/true);
  auto client = ScriptedClient(server);
  auto ctx = Ctx();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(client->PutBytes(ctx, "k", "data", {}, "text/plain"));
    ASSERT_TRUE(client->Head(ctx, "k"));
    ASSERT_TRUE(client->GetBytes(ctx, "k", 0, -1, 100));
    ASSERT_TRUE(client->Delete(ctx, "k"));
  }
  EXPECT_EQ(server.Requests().size(), 12u);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(Scripted, SinkErrorStopsTheTransfer) {
  ScriptedServer server([](const Seen&) {
    return Reply{.Status = 200,
                 .Headers = {},
                 .Body = std::string(200, 'x'),
                 .Mode = Reply::Sending::kTrickle};
  });
  auto client = ScriptedClient(server);
  int calls = 0;
  auto st = client->Get(Ctx(), "k", 0, -1, [&](std::span<const char>) -> base::Status {
    calls++;
    return base::Fail("disk full");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Scripted, CancelEndsATransfer) {
  ScriptedServer server([](const Seen&) {
    return Reply{.Status = 200,
                 .Headers = {},
                 .Body = std::string(10000, 'x'),
                 .Mode = Reply::Sending::kTrickle};
  });
  auto client = ScriptedClient(server);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  uint64_t got = 0;
  auto st = client->Get(ctx, "k", 0, -1, [&](std::span<const char> p) {
    got += p.size();
    if (got >= 5) ctx->Cancel();  // from inside: the transfer must still end at once
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kCanceled);
  EXPECT_LT(got, 10000u);
}

// A multipart service whose answers to the parts and the completion are scripted.
struct MultipartScript {
  std::function<Reply(const Seen&)> Part = [](const Seen&) {
    return Reply{.Status = 200,
                 .Headers = {{"ETag", "\"etag\""}},
                 .Body = "",
                 .Mode = Reply::Sending::kWhole};
  };
  std::string Start =
      "<InitiateMultipartUploadResult><UploadId>up/1+2</UploadId></InitiateMultipartUploadResult>";
  std::string Complete =
      "<CompleteMultipartUploadResult><ETag>\"x-2\"</ETag></CompleteMultipartUploadResult>";

  Reply operator()(const Seen& s) const {
    if (s.Method == "POST" && s.Target.ends_with("?uploads=")) return Xml(200, Start);
    if (s.Method == "PUT" && s.Target.find("partNumber=") != std::string::npos) return Part(s);
    if (s.Method == "POST") return Xml(200, Complete);
    if (s.Method == "DELETE")
      return Reply{.Status = 204, .Headers = {}, .Body = "", .Mode = Reply::Sending::kWhole};
    return Xml(400, "<Error><Code>Unexpected</Code><Message>" + s.Method + "</Message></Error>");
  }
};

class ScriptedMultipart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    path_ = dir_ + "/big.bin";
    MakeFile(path_, kPart + 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<Seen> Of(const std::vector<Seen>& all, const std::string& method) {
    std::vector<Seen> out;
    for (const auto& s : all) {
      if (s.Method == method) out.push_back(s);
    }
    return out;
  }

  std::string dir_, path_;
};

TEST_F(ScriptedMultipart, TwoPartsTheSecondOfOneByte) {
  MultipartScript script;
  script.Part = [](const Seen& s) {
    bool first = s.Target.find("partNumber=1&") != std::string::npos;
    std::string etag = first ? "\"e1\"" : "\"e2\"";
    return Reply{
        .Status = 200, .Headers = {{"ETag", etag}}, .Body = "", .Mode = Reply::Sending::kWhole};
  };
  ScriptedServer server(script);
  auto st = ScriptedClient(server)->PutFile(Ctx(120s), "big file.bin", path_, {{"root", "r"}});
  ASSERT_TRUE(st) << st.error().Text();
  auto seen = server.Requests();
  auto posts = Of(seen, "POST"), puts = Of(seen, "PUT");
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(Of(seen, "DELETE").empty());

  EXPECT_EQ(posts[0].Target, "/vt-bucket/big%20file.bin?uploads=");
  EXPECT_EQ(posts[0].Header("content-type"), "application/octet-stream");
  EXPECT_EQ(posts[0].Header("x-amz-meta-root"), "r");
  EXPECT_EQ(posts[0].Header("content-length"), "0");
  std::sort(puts.begin(), puts.end(),
            [](const Seen& a, const Seen& b) { return a.Target < b.Target; });
  EXPECT_EQ(puts[0].Target, "/vt-bucket/big%20file.bin?partNumber=1&uploadId=up%2F1%2B2");
  EXPECT_EQ(puts[0].BodySize, kPart);
  EXPECT_EQ(puts[1].Target, "/vt-bucket/big%20file.bin?partNumber=2&uploadId=up%2F1%2B2");
  EXPECT_EQ(puts[1].BodySize, 1u);
  EXPECT_EQ(puts[1].Body, "Z");
  for (const auto& p : puts) {
    EXPECT_EQ(p.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(p.Header("x-amz-meta-root"), "<absent>");
  }
  EXPECT_EQ(posts[1].Target, "/vt-bucket/big%20file.bin?uploadId=up%2F1%2B2");
  EXPECT_EQ(posts[1].Header("content-type"), "application/xml");
  EXPECT_EQ(posts[1].Body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");
}

TEST_F(ScriptedMultipart, AtMostFourAtOnceCompletedInOrder) {
  std::string path = dir_ + "/five.bin";
  MakeFile(path, 4 * kPart + 1);
  std::atomic<int> inFlight{0}, most{0};
  MultipartScript script;
  script.Part = [&](const Seen& s) {
    int now = ++inFlight;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(300ms);  // holds the part open while others arrive
    --inFlight;
    size_t at = s.Target.find("partNumber=") + 11;
    std::string number = s.Target.substr(at, s.Target.find('&', at) - at);
    return Reply{.Status = 200,
                 .Headers = {{"ETag", "\"e" + number + "\""}},
                 .Body = "",
                 .Mode = Reply::Sending::kWhole};
  };
  ScriptedServer server(script);
  auto st = ScriptedClient(server)->PutFile(Ctx(120s), "five.bin", path, {});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2);
  auto posts = Of(server.Requests(), "POST");
  ASSERT_EQ(posts.size(), 2u);
  std::string want = "<CompleteMultipartUpload>";
  for (int i = 1; i <= 5; i++) {
    want += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>\"e" +
            std::to_string(i) + "\"</ETag></Part>";
  }
  EXPECT_EQ(posts[1].Body, want + "</CompleteMultipartUpload>");
}

TEST_F(ScriptedMultipart, FailuresAbortTheUpload) {
  struct Case {
    std::string Name;
    MultipartScript Script;
    std::string Want;
    size_t Deletes;
  };
  MultipartScript partFails;
  partFails.Part = [](const Seen& s) {
    if (s.Target.find("partNumber=2") != std::string::npos) {
      return Xml(500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>");
    }
    return Reply{
        .Status = 200, .Headers = {{"ETag", "\"e\""}}, .Body = "", .Mode = Reply::Sending::kWhole};
  };
  MultipartScript completeRefused;
  completeRefused.Complete = "<Error><Code>InternalError</Code><Message>late</Message></Error>";
  MultipartScript notStarted;
  notStarted.Start = "<InitiateMultipartUploadResult><UploadId>";
  const Case cases[] = {
      {"a part fails", partFails, "storage answered 500 InternalError: boom", 1},
      {"completion refused in a 200 answer", completeRefused,
       "storage could not complete the upload", 1},
      {"no upload id", notStarted, "storage did not start the upload", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptedServer server(c.Script);
    auto st = ScriptedClient(server)->PutFile(Ctx(120s), "big.bin", path_, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.Want);
    auto deletes = Of(server.Requests(), "DELETE");
    ASSERT_EQ(deletes.size(), c.Deletes);
    if (c.Deletes > 0) {
      EXPECT_EQ(deletes[0].Target, "/vt-bucket/big.bin?uploadId=up%2F1%2B2");
    }
    if (c.Deletes == 0) {
      EXPECT_TRUE(Of(server.Requests(), "PUT").empty());
    }
  }
}

TEST_F(ScriptedMultipart, CancelStillAborts) {
  MultipartScript script;
  script.Part = [](const Seen&) {
    return Reply{.Status = 200, .Headers = {}, .Body = "", .Mode = Reply::Sending::kSilent};
  };
  ScriptedServer server(script);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    veltrane::testing::Eventually([&] { return Of(server.Requests(), "PUT").size() == 2; }, 60s);
    ctx->Cancel();
  });
  auto st = ScriptedClient(server)->PutFile(ctx, "big.bin", path_, {});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kCanceled);
  auto deletes = Of(server.Requests(), "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Target, "/vt-bucket/big.bin?uploadId=up%2F1%2B2");
}

}  // namespace
}  // namespace veltrane::bucket
