// Storage end to end: two background programs in one room of the real origin and
// an S3-compatible server on loopback. Settings saved on one computer reach the
// other through the room, both mirror into the bucket, switching off reaches the
// other too, and the secret never shows in a file, log or answer of either.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "bucket/client.h"
#include "computer.h"
#include "origin/client.h"
#include "support/process.h"
#include "support/s3rver.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::S3rverProcess;

// Every file under dir except the secret store's own, as one text.
std::string AllFiles(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().string().find("/secrets/") != std::string::npos) {
      continue;
    }
    auto t = base::ReadFile(e.path().string());
    if (t) out += *t;
  }
  return out;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtstXXXXXX";
    base_ = ::mkdtemp(tmpl.data());
    s3_ = std::make_unique<S3rverProcess>(base_);
    ASSERT_TRUE(s3_->Ready());
    origin_ = std::make_unique<testing::OriginProcess>(
        base_, std::vector<std::string>{"--ice", "stun:127.0.0.1:9"});
    ASSERT_FALSE(origin_->Url().empty());
  }
  void TearDown() override {
    origin_.reset();
    s3_.reset();
    fs::remove_all(base_);
  }
  // A computer without a Secret Service: the secret goes to a file of its own.
  std::unique_ptr<Computer> NewComputer(const std::string& name) {
    auto c = std::make_unique<Computer>(base_, name, origin_->Url());
    c->Env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + c->Root + "/no-bus";
    // The bucket is plain http on loopback, which offers may name only in tests.
    c->Env["VELTRANE_STORAGE_TEST"] = "1";
    return c;
  }
  std::string Object(const std::string& key) {
    auto client = bucket::Client::New(
        {s3_->Endpoint(), "", "test", "", S3rverProcess::kKey, S3rverProcess::kSecret});
    if (!client) return "<" + client.error().Text() + ">";
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto got = (*client)->GetBytes(ctx, key, 0, -1, 1 << 20);
    return got ? *got : "<" + got.error().Text() + ">";
  }

  std::string base_;
  std::unique_ptr<S3rverProcess> s3_;
  std::unique_ptr<testing::OriginProcess> origin_;
};

bool Configured(Computer& c) {
  auto s = c.State();
  return s.is_object() && s["state"]["storage"]["configured"] == true;
}

int64_t Stored(Computer& c) {
  auto cloud = c.State()["state"]["sync"]["cloud"];
  return cloud.is_object() && cloud["pending"] == 0 ? cloud["stored"].get<int64_t>() : -1;
}

TEST_F(StorageTest, SettingsTravelThroughTheRoomAndBothComputersMirror) {
  auto a = NewComputer("alpha"), b = NewComputer("beta");
  a->Start();
  b->Start();
  ASSERT_TRUE(Eventually([&] { return !a->URL().empty() && !b->URL().empty(); }, 15s));
  std::string code = a->Act("api/room", {{"create", true}})["state"]["room"];
  b->Act("api/room", {{"room", code}});
  std::string place = b->Root + "/home/Received";
  b->Act("api/accept-root", {{"paths", {place}}});
  std::string docs = a->Root + "/home/Docs";
  fs::create_directories(docs);
  std::ofstream(docs + "/note.txt") << "kept in the bucket";
  auto added = a->Act("api/folders/add", {{"paths", {docs}}});
  std::string id = added["state"]["folders"][0]["id"];
  ASSERT_TRUE(Eventually([&] { return fs::exists(place + "/Docs/note.txt"); }, 60s))
      << a->Log() << b->Log();

  // A bucket that does not exist fails the test and saves nothing.
  auto refused = a->Act("api/storage/save",
                        {{"endpoint", s3_->Endpoint()},
                         {"bucket", "missing"},
                         {"accessKey", S3rverProcess::kOtherKey},
                         {"secretKey", S3rverProcess::kOtherSecret}},
                        400);
  EXPECT_EQ(
      refused["error"].get<std::string>().rfind("無法使用這個儲存空間：storage answered 404", 0),
      0u)
      << refused.dump();
  EXPECT_FALSE(Configured(*a));

  auto saved = a->Act("api/storage/save", {{"endpoint", s3_->Endpoint() + "/"},
                                           {"region", ""},
                                           {"bucket", "test"},
                                           {"prefix", "/vt/"},
                                           {"accessKey", S3rverProcess::kOtherKey},
                                           {"secretKey", S3rverProcess::kOtherSecret},
                                           {"share", nullptr}});
  auto view = saved["state"]["storage"];
  EXPECT_EQ(view["configured"], true);
  EXPECT_EQ(view["endpoint"], s3_->Endpoint());
  EXPECT_EQ(view["prefix"], "vt");
  EXPECT_EQ(view["accessKey"], "TEST…6789");
  EXPECT_EQ(view["share"], true);

  // The offer reaches beta, and both mirror the folder (the same object, since
  // both hold the folder under its id).
  ASSERT_TRUE(Eventually([&] { return Configured(*b); }, 60s)) << b->Log();
  ASSERT_TRUE(Eventually([&] { return Stored(*a) == 1 && Stored(*b) == 1; }, 60s))
      << a->State().dump() << b->State().dump();
  EXPECT_EQ(Object("vt/Docs-" + id + "/note.txt"), "kept in the bucket");

  // Saving again with an empty secret keeps the stored one for the same key.
  auto again = a->Act("api/storage/save", {{"endpoint", s3_->Endpoint()},
                                           {"bucket", "test"},
                                           {"prefix", "vt"},
                                           {"accessKey", S3rverProcess::kOtherKey},
                                           {"secretKey", ""}});
  EXPECT_EQ(again["state"]["storage"]["configured"], true);

  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(AllFiles(c->Dir).find(S3rverProcess::kOtherSecret), std::string::npos) << c->Root;
    EXPECT_EQ(c->State().dump().find(S3rverProcess::kOtherSecret), std::string::npos);
    auto cfg = base::ParseJson(*base::ReadFile(c->Dir + "/config.json"));
    EXPECT_EQ((*cfg)["storage"]["secretMachine"], true);
    EXPECT_EQ(fs::status(c->Dir + "/secrets").permissions() & fs::perms::group_all,
              fs::perms::none);
  }

  // Switching off on alpha switches beta off as well.
  a->Act("api/storage/remove", base::Json::object());
  EXPECT_FALSE(Configured(*a));
  ASSERT_TRUE(Eventually([&] { return !Configured(*b); }, 60s)) << b->Log();

  // A configuration that holds the secret in the older "file:" form works, and
  // after a start holds it only in this computer's store.
  b->Service->Signal(SIGTERM);
  // A stop right after a storage change can wait for the restarted room to let go.
  ASSERT_TRUE(b->Service->Wait(90s)) << b->Log();
  auto cfg = base::ParseJson(*base::ReadFile(b->Dir + "/config.json"));
  (*cfg)["storage"] = {{"endpoint", s3_->Endpoint()},
                       {"bucket", "test"},
                       {"accessKey", S3rverProcess::kOtherKey},
                       {"secretProtected", "file:" + base::StdEncode(S3rverProcess::kOtherSecret)},
                       {"secretMachine", false},
                       {"share", false},
                       {"updated", base::NowMillis()}};
  ASSERT_TRUE(base::WriteFileAtomic(b->Dir + "/config.json", cfg->dump(), 0600));
  b->Start();
  ASSERT_TRUE(Eventually([&] { return Configured(*b); }, 30s)) << b->Log();
  auto migrated = base::ParseJson(*base::ReadFile(b->Dir + "/config.json"));
  EXPECT_EQ((*migrated)["storage"]["secretMachine"], true);
  EXPECT_EQ((*migrated)["storage"]["secretProtected"].get<std::string>().rfind("file:", 0),
            std::string::npos);
  EXPECT_EQ(AllFiles(b->Dir).find(S3rverProcess::kOtherSecret), std::string::npos);

  EXPECT_NE(b->Log().find("storage settings taken from another device"), std::string::npos);
  EXPECT_NE(b->Log().find("storage switched off by another device"), std::string::npos);
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(c->Log().find("handler failed"), std::string::npos) << c->Log();
  }
}

TEST_F(StorageTest, SettingsSavedHereStayAndAdoptedOnesLeaveWithTheRoom) {
  auto a = NewComputer("alpha"), b = NewComputer("beta"), c = NewComputer("gamma");
  for (auto* x : {a.get(), b.get(), c.get()}) x->Start();
  ASSERT_TRUE(
      Eventually([&] { return !a->URL().empty() && !b->URL().empty() && !c->URL().empty(); }, 15s));
  auto save = [&](Computer& x, const std::string& prefix) {
    auto r = x.Act("api/storage/save", {{"endpoint", s3_->Endpoint()},
                                        {"bucket", "test"},
                                        {"prefix", prefix},
                                        {"accessKey", S3rverProcess::kOtherKey},
                                        {"secretKey", S3rverProcess::kOtherSecret}});
    EXPECT_EQ(r["state"]["storage"]["prefix"], prefix) << r.dump();
  };
  // Beta saves its own settings before alpha, whose newer ones come through the room.
  save(*b, "beta");
  save(*a, "alpha");
  std::string code = a->Act("api/room", {{"create", true}})["state"]["room"];
  b->Act("api/room", {{"room", code}});
  c->Act("api/room", {{"room", code}});

  // Gamma has none: it takes the newest settings offered, alpha's.
  ASSERT_TRUE(Eventually(
      [&] { return Configured(*c) && c->State()["state"]["storage"]["prefix"] == "alpha"; }, 60s))
      << c->Log();
  ASSERT_TRUE(Eventually(
      [&] { return b->Log().find("this computer keeps its own") != std::string::npos; }, 60s))
      << b->Log();
  EXPECT_EQ(b->State()["state"]["storage"]["prefix"], "beta");
  auto adopted = base::ParseJson(*base::ReadFile(c->Dir + "/config.json"));
  EXPECT_EQ((*adopted)["storage"]["adoptedFrom"], code);

  // Gamma leaves: the settings it took from the room go with it, secret and all;
  // alpha and beta, which saved theirs, keep them when they leave.
  auto secrets = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(c->Dir + "/secrets", ec)) {
      n += e.is_regular_file();
    }
    return n;
  };
  ASSERT_GT(secrets(), 0);
  c->Act("api/leave", base::Json::object());
  EXPECT_FALSE(Configured(*c));
  auto left = base::ParseJson(*base::ReadFile(c->Dir + "/config.json"));
  EXPECT_FALSE(left->contains("storage") && !(*left)["storage"].is_null()) << left->dump();
  EXPECT_EQ(secrets(), 0) << "the adopted secret is forgotten";
  b->Act("api/leave", base::Json::object());
  EXPECT_TRUE(Configured(*b));
}

}  // namespace
}  // namespace veltrane
