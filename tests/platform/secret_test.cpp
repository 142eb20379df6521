// The secret store on Linux. The SecretCases run three times: on their own, with no
// Secret Service answering (the session bus address names nothing), so secrets go to
// files of their own; and twice through secret_keyring.sh, inside a private session bus
// with gnome-keyring: once serving an unlocked login keyring, so secrets go to the
// Secret Service, which secret-tool then reads independently; and once with no keyring
// at all and no display to ask for one on (a headless machine), so they go to files.
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/run.h"
#include "platform/secret_store.h"
#include "temp_home.h"

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;

// What secret_keyring.sh set up: "unlocked" or "no-keyring"; "" when run alone.
std::string ServiceMode() {
  const char* v = ::getenv("VELTRANE_TEST_SECRET_SERVICE");
  return v != nullptr ? v : "";
}
bool ServiceRuns() {
  return !ServiceMode().empty();
}
bool KeyringRun() {
  return ServiceMode() == "unlocked";
}

const std::string kConfig = "{\"storage\":{\"accessKey\":\"AKIAEXAMPLE\"}}\n";

struct SecretCase {
  std::string Label;
  std::string Secret;
};

const SecretCase kSecrets[] = {
    {"access key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
    {"quotes and shell", R"(a "quoted" \ secret; $(x) 'y')"},
    {"utf-8", "密鑰 ✓ clé"},
    {"bytes", std::string("b\0i\xffn\x01", 6)},
    {"empty", ""},
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SecretCases : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtsecretXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ + "/data dir";
    WriteFile(data_ + "/config.json", kConfig, 0600);
    if (!ServiceRuns()) {
      const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus != nullptr) savedBus_ = bus;
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
    }
  }
  void TearDown() override {
    if (!ServiceRuns()) {
      if (savedBus_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
    fs::remove_all(root_);
  }

  Secrets Make(const std::string& profile) { return Secrets(data_, profile); }

  static std::string_view Prefix() {
    return KeyringRun() ? kSecretServicePrefix : kSecretFilePrefix;
  }

  // The secret lives in the store the reference names, and nowhere else in the data
  // directory: never in config.json.
  void ExpectKept(const std::string& ref, const std::string& secret, const std::string& profile) {
    ASSERT_TRUE(ref.starts_with(Prefix())) << ref;
    const std::string item = ref.substr(Prefix().size());
    EXPECT_EQ(ReadAll(data_ + "/config.json"), kConfig);
    std::string file = data_ + "/secrets/" + SecretFileName(profile, item);
    if (KeyringRun()) {
      auto out = RunTool({"secret-tool", "lookup", "xdg:schema", "app.veltrane.StorageSecret",
                          "profile", profile, "item", item});
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ(out->ExitCode, 0) << out->Stderr;
      EXPECT_EQ(out->Stdout, secret);
      EXPECT_FALSE(Exists(data_ + "/secrets"));
    } else {
      EXPECT_EQ(ReadAll(file), secret);
      EXPECT_EQ(ModeOf(file), 0600u);
      EXPECT_EQ(ModeOf(data_ + "/secrets"), 0700u);
    }
    if (secret.empty()) return;
    for (const auto& e : fs::recursive_directory_iterator(data_)) {
      if (!e.is_regular_file() || e.path() == file) continue;
      auto text = ReadAll(e.path());
      EXPECT_EQ(text.value_or("").find(secret), std::string::npos) << e.path();
    }
  }

  std::string root_, data_;
  std::optional<std::string> savedBus_;
};

TEST_F(SecretCases, RoundTrip) {
  Secrets secrets = Make("");
  for (const auto& c : kSecrets) {
    SCOPED_TRACE(c.Label);
    auto ref = secrets.Protect(c.Secret);
    ASSERT_TRUE(ref.has_value()) << ref.error().Text();
    ExpectKept(*ref, c.Secret, "");
    EXPECT_TRUE(secrets.IsMachineForm(*ref));
    EXPECT_EQ(Secrets::Describe(*ref), KeyringRun() ? "the desktop's secret store"
                                                    : "a file of its own in the data directory");
    auto back = secrets.Unprotect(*ref);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.Secret);
    // A second instance (the next start of the program) reads it as well.
    EXPECT_EQ(Make("").Unprotect(*ref).value_or("<error>"), c.Secret);
  }
}

// Callers on several threads at once each get their own secret back.
TEST_F(SecretCases, ConcurrentCallers) {
  Secrets secrets = Make("");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&secrets, t] {
      for (int i = 0; i < 3; i++) {
        const std::string secret = "secret " + std::to_string(t) + "/" + std::to_string(i);
        auto ref = secrets.Protect(secret);
        ASSERT_TRUE(ref.has_value()) << ref.error().Text();
        EXPECT_TRUE(ref->starts_with(Prefix())) << *ref;
        EXPECT_EQ(secrets.Unprotect(*ref).value_or("<error>"), secret);
        EXPECT_TRUE(secrets.Forget(*ref).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST_F(SecretCases, ProfilesDoNotShare) {
  Secrets plain = Make("");
  Secrets p2 = Make("p2");
  auto refPlain = plain.ProtectForMachine("secret of the default profile");
  auto refP2 = p2.ProtectForMachine("secret of p2");
  ASSERT_TRUE(refPlain.has_value()) << refPlain.error().Text();
  ASSERT_TRUE(refP2.has_value()) << refP2.error().Text();
  ExpectKept(*refP2, "secret of p2", "p2");
  EXPECT_EQ(plain.Unprotect(*refPlain).value_or(""), "secret of the default profile");
  EXPECT_EQ(p2.Unprotect(*refP2).value_or(""), "secret of p2");
  // The same item name under the other profile names nothing.
  for (const auto& [secrets, ref] : {std::pair{&plain, *refP2}, std::pair{&p2, *refPlain}}) {
    auto crossed = secrets->Unprotect(ref);
    ASSERT_FALSE(crossed.has_value()) << ref;
    EXPECT_EQ(crossed.error().Text(), kKeptElsewhere);
  }
}

TEST_F(SecretCases, ForgetRemovesOnlyItsItem) {
  Secrets secrets = Make("");
  auto first = secrets.Protect("same secret");
  auto second = secrets.Protect("same secret");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(secrets.Forget(*first).has_value());
  auto gone = secrets.Unprotect(*first);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), kKeptElsewhere);
  EXPECT_EQ(secrets.Unprotect(*second).value_or(""), "same secret");
  // Forgetting again, or a text that names no item, is fine.
  for (const std::string& text : {*first, std::string("file:c2VjcmV0"), std::string("junk")}) {
    auto forgot = secrets.Forget(text);
    EXPECT_TRUE(forgot.has_value()) << text << ": " << forgot.error().Text();
  }
  if (!KeyringRun()) {
    EXPECT_FALSE(Exists(data_ + "/secrets/" + first->substr(Prefix().size())));
  }
}

TEST_F(SecretCases, FileFormDecodes) {
  Secrets secrets = Make("");
  const std::pair<std::string, std::string> good[] = {
      {"file:czNjcjN0", "s3cr3t"},
      {"file:YWI=", "ab"},
      {"file:", ""},
      {"file:AP8=", std::string("\0\xff", 2)},
  };
  for (const auto& [text, want] : good) {
    auto got = secrets.Unprotect(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << text;
    EXPECT_FALSE(secrets.IsMachineForm(text)) << text;
  }
  // Missing padding, the URL-safe alphabet, stray characters.
  for (const std::string text : {"file:YWI", "file:-_8=", "file:czNj cjN0", "file:!!!!"}) {
    auto got = secrets.Unprotect(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalid)) << text << ": " << got.error().Text();
    EXPECT_NE(got.error().Text(), kKeptElsewhere);
  }
}

TEST_F(SecretCases, OtherTextsWereKeptElsewhere) {
  Secrets secrets = Make("");
  const std::string missing = parts::NewItemID();
  struct Other {
    std::string Text;
    bool MachineForm;  // a reference of ours whose item does not exist
  };
  const Other others[] = {
      {"secret-service:" + missing, true},
      {"secret-file:" + missing, true},
      {"keychain:" + missing, false},
      {"", false},
      {"s3cr3t", false},
      {"FILE:czNjcjN0", false},
      {"secret-file:../config.json", false},
      {"secret-file:" + missing + "/x", false},
      {"secret-service:" + std::string(24, 'A'), false},
      {"secret-service:", false},
  };
  for (const auto& o : others) {
    auto got = secrets.Unprotect(o.Text);
    ASSERT_FALSE(got.has_value()) << o.Text;
    EXPECT_EQ(got.error().Text(), kKeptElsewhere) << o.Text;
    EXPECT_TRUE(got.error().Is(base::ErrorKind::kNotFound)) << o.Text;
    EXPECT_EQ(secrets.IsMachineForm(o.Text), o.MachineForm) << o.Text;
  }
  EXPECT_EQ(ReadAll(data_ + "/config.json"), kConfig);
}

// A socket that takes connections and never says a word: a session bus that hangs.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() { ::close(fd_); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

 private:
  int fd_ = -1;
};

TEST(SecretNoService, BusThatNeverAnswersFallsBackToAFile) {
  if (ServiceRuns()) GTEST_SKIP() << "needs a process without a session bus";
  std::string tmpl = ::testing::TempDir() + "vtsecretXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  SilentBus bus(root + "/bus");
  const char* saved = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> savedBus = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/bus").c_str(), 1);

  SecretOptions options;
  options.Timeout = std::chrono::milliseconds(300);
  Secrets secrets(root + "/data", "", options);
  auto ref = secrets.Protect("kept anyway");
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_TRUE(ref->starts_with(kSecretFilePrefix)) << *ref;
  EXPECT_EQ(secrets.Unprotect(*ref).value_or(""), "kept anyway");
  const std::string serviceRef = std::string(kSecretServicePrefix) + parts::NewItemID();
  auto unread = secrets.Unprotect(serviceRef);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Text(), kKeptElsewhere);
  auto unforgotten = secrets.Forget(serviceRef);
  ASSERT_FALSE(unforgotten.has_value());
  EXPECT_TRUE(unforgotten.error().Is(base::ErrorKind::kDeadline)) << unforgotten.error().Text();

  if (savedBus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  fs::remove_all(root);
}

TEST(SecretParts, ItemIDsAndFileNames) {
  const std::string id = parts::NewItemID();
  EXPECT_TRUE(parts::ValidItemID(id)) << id;
  EXPECT_NE(parts::NewItemID(), id);
  for (const std::string& bad : {std::string(""), id.substr(1), id + "0", "../" + id.substr(3),
                                 std::string(24, 'G'), std::string(24, 'F')}) {
    EXPECT_FALSE(parts::ValidItemID(bad)) << bad;
  }
  const std::pair<std::string, std::string> names[] = {
      {"", id},
      {"p2", "p2-" + id},
      {"a-b", "a%2Db-" + id},
      {"../X", "%2E%2E%2F%58-" + id},
  };
  for (const auto& [profile, want] : names) EXPECT_EQ(SecretFileName(profile, id), want) << profile;
}

TEST(SecretParts, HexAndDescriptions) {
  const std::string bytes("\0\x01\x7f\x80\xff", 5);
  EXPECT_EQ(parts::HexEncode(bytes), "00017f80ff");
  EXPECT_EQ(parts::HexDecode("00017f80ff").value_or(""), bytes);
  for (const std::string bad : {"0", "0g", "0A", "0 "}) {
    EXPECT_FALSE(parts::HexDecode(bad).has_value()) << bad;
  }
  const std::pair<std::string, std::string> places[] = {
      {"secret-service:x", "the desktop's secret store"},
      {"secret-file:x", "a file of its own in the data directory"},
      {"keychain:x", "the login keychain"},
      {"file:YWI=", "config.json, encoded but not protected"},
      {"", "no secret"},
      {"AQAAANCMnd8BFdERjHoAwE", "another computer's secret store"},
  };
  for (const auto& [text, want] : places) EXPECT_EQ(Secrets::Describe(text), want) << text;
}

}  // namespace
}  // namespace veltrane::platform
