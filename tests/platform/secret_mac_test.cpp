// The keychain form of the secret store, against a stand-in security tool on PATH: a
// small keychain in files that records every call's arguments and what came on its
// standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

#include "fake_tools.h"
#include "platform/secret.h"
#include "platform/secret_store.h"
#include "temp_home.h"

namespace veltrane::platform {
namespace {

const std::string kService = "app.veltrane.p2.storage";
const std::string kLabel = "Veltrane storage secret (p2)";

// A stand-in keychain. The add command arrives as one line on standard input and is
// parsed by the shell itself (the values are plain text here, so double quotes read the
// same in both); items are files named kc/<service>/<account>, and only the service of
// the profile p2 exists. Marker files make it fail.
class FakeKeychain {
 public:
  FakeKeychain() {
    const std::string d = tools_.Dir();
    std::string body = "d='" + d + "'\n";
    body +=
        "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\n'; } >> \"$d/log\"\n"
        "[ -e \"$d/hang\" ] && exec /bin/sleep 30\n"
        "case \"$1\" in\n"
        "-i)\n"
        "  IFS= read -r line\n"
        "  printf '%s\\n' \"$line\" >> \"$d/stdin\"\n"
        "  [ -e \"$d/fail-add\" ] && { echo 'add failed' >&2; exit 1; }\n"
        "  eval \"set -- $line\"\n"
        "  [ \"$1 $2 $3 $5 $7 $9\" = 'add-generic-password -U -a -s -l -w' ] || exit 2\n"
        "  printf '%s' \"${10}\" > \"$d/kc/$6/$4\" || exit 3\n"
        "  exit 0 ;;\n"
        "find-generic-password)\n"
        "  [ -s \"$d/kc/$5/$3\" ] || exit 44\n"
        "  [ -e \"$d/corrupt\" ] && { echo 00ff; exit 0; }\n"
        "  IFS= read -r v < \"$d/kc/$5/$3\"\n"
        "  printf '%s\\n' \"$v\"\n"
        "  exit 0 ;;\n"
        "delete-generic-password)\n"
        "  [ -e \"$d/fail-delete\" ] && exit 1\n"
        "  [ -s \"$d/kc/$5/$3\" ] || exit 44\n"
        "  : > \"$d/kc/$5/$3\"\n"
        "  exit 0 ;;\n"
        "esac\n"
        "exit 2\n";
    tools_.InstallScript("security", body);
    std::filesystem::create_directories(d + "/kc/" + kService);
  }

  void Mark(const std::string& name) { WriteFile(tools_.Dir() + "/" + name, "", 0644); }

  // The arguments of every call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::string log = ReadAll(tools_.Dir() + "/log").value_or("");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < log.size(); i++) {
      if (log[i] == '\0') {
        args.push_back(log.substr(start, i - start));
      } else if (log[i] == '\n' && i == start) {
        calls.push_back(std::move(args));
        args.clear();
      } else {
        continue;
      }
      start = i + 1;
    }
    return calls;
  }
  std::string Stdin() const { return ReadAll(tools_.Dir() + "/stdin").value_or(""); }
  std::string Item(const std::string& account) const {
    return ReadAll(tools_.Dir() + "/kc/" + kService + "/" + account).value_or("");
  }

 private:
  FakeTools tools_;
};

Secrets MacSecrets(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  SecretOptions options;
  options.System = SecretSystem::kMac;
  options.Timeout = timeout;
  return Secrets("/nonexistent/data", "p2", options);
}

TEST(MacSecrets, RoundTripThroughStandardInput) {
  FakeKeychain keychain;
  Secrets secrets = MacSecrets();
  const std::string secret = "wJalrXUtnFEMI/K7MDENG \"x\"";
  auto ref = secrets.Protect(secret);
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  ASSERT_TRUE(ref->starts_with("keychain:")) << *ref;
  const std::string item = ref->substr(9);
  EXPECT_TRUE(parts::ValidItemID(item)) << item;
  EXPECT_TRUE(secrets.IsMachineForm(*ref));
  EXPECT_EQ(Secrets::Describe(*ref), "the login keychain");

  // The secret in hex, written out by hand.
  const std::string hex = "774a616c725855746e46454d492f4b374d44454e4720227822";
  EXPECT_EQ(keychain.Stdin(), "add-generic-password -U -a \"" + item + "\" -s \"" + kService +
                                  "\" -l \"" + kLabel + "\" -w \"" + hex + "\"\n");
  EXPECT_EQ(keychain.Item(item), hex);
  const std::vector<std::vector<std::string>> want = {
      {"-i"},
      {"find-generic-password", "-a", item, "-s", kService, "-w"},
  };
  EXPECT_EQ(keychain.Calls(), want);

  EXPECT_EQ(secrets.Unprotect(*ref).value_or("<error>"), secret);
  ASSERT_TRUE(secrets.Forget(*ref).has_value());
  EXPECT_EQ(keychain.Calls().back(),
            (std::vector<std::string>{"delete-generic-password", "-a", item, "-s", kService}));
  auto gone = secrets.Unprotect(*ref);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), kKeptElsewhere);
  EXPECT_TRUE(secrets.Forget(*ref).has_value()) << "a missing item is fine";
  // The secret never showed in any argument list.
  for (const auto& call : keychain.Calls()) {
    for (const auto& arg : call) {
      EXPECT_EQ(arg.find("wJalr"), std::string::npos) << arg;
      EXPECT_EQ(arg.find(hex), std::string::npos) << arg;
    }
  }
}

enum class Fault { kAddFails, kReadsBackWrong, kHangs };
struct FaultCase {
  std::string Label;
  platform::Fault Fault;
  std::string Marker;
  bool CleanedUp;  // the bad copy was removed
  base::ErrorKind Kind;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.Label;
}

class MacSecretFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MacSecretFaults, ProtectAnswersAnErrorAndNoReference) {
  const FaultCase& c = GetParam();
  FakeKeychain keychain;
  keychain.Mark(c.Marker);
  Secrets secrets = MacSecrets(std::chrono::milliseconds(300));
  auto ref = secrets.Protect("s3cr3t");
  ASSERT_FALSE(ref.has_value()) << *ref;
  EXPECT_TRUE(ref.error().Is(c.Kind)) << ref.error().Text();
  auto calls = keychain.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()[0] == "delete-generic-password", c.CleanedUp) << ref.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Faults, MacSecretFaults,
                         ::testing::Values(FaultCase{"add_fails", Fault::kAddFails, "fail-add",
                                                     true, base::ErrorKind::kOther},
                                           FaultCase{"reads_back_wrong", Fault::kReadsBackWrong,
                                                     "corrupt", true, base::ErrorKind::kOther},
                                           FaultCase{"hangs", Fault::kHangs, "hang", false,
                                                     base::ErrorKind::kDeadline}),
                         [](const auto& info) { return info.param.Label; });

TEST(MacSecrets, OtherTextsAndFailedRemoval) {
  FakeKeychain keychain;
  Secrets secrets = MacSecrets();
  const std::string id = parts::NewItemID();
  for (const std::string& text :
       {"secret-file:" + id, "secret-service:" + id, std::string("keychain:x"), "keychain:" + id}) {
    auto got = secrets.Unprotect(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), kKeptElsewhere) << text;
    EXPECT_EQ(secrets.IsMachineForm(text), text == "keychain:" + id) << text;
  }
  EXPECT_EQ(secrets.Unprotect("file:czNjcjN0").value_or(""), "s3cr3t");
  keychain.Mark("fail-delete");
  EXPECT_FALSE(secrets.Forget("keychain:" + id).has_value());
}

TEST(MacSecrets, AddLineRefusesWhatTheToolCannotRead) {
  EXPECT_TRUE(KeychainAddLine(parts::NewItemID(), "p2", std::string(1900, 'x')).has_value());
  EXPECT_FALSE(KeychainAddLine(parts::NewItemID(), "p2", std::string(2100, 'x')).has_value());
  EXPECT_FALSE(KeychainAddLine(parts::NewItemID(), "p\n2", "x").has_value());
  auto line = KeychainAddLine("i", "", "\"\\");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "add-generic-password -U -a \"i\" -s \"app.veltrane.storage\" -l "
            "\"Veltrane storage secret\" -w \"225c\"\n");
}

}  // namespace
}  // namespace veltrane::platform
