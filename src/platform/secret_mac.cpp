// The keychain store: generic password items in the user's default (login) keychain,
// through the security tool.
//
// Adding an item needs the password, and security takes it only as an argument ("-w
// <password>", which the process list shows to every user) or by prompting on the
// terminal. Its interactive mode ("security -i") instead reads whole command lines from
// standard input, so the add command travels there and the secret never shows. The
// password is the secret in lowercase hex: it needs no escaping in that line, and
// "find-generic-password -w" prints a printable password as it is (it would print other
// bytes as hex, which could not be told apart from a password that looks like hex).
//
// Items the security tool itself created are read back by the same tool without asking
// the user. Each call gets the store's time limit, after which the tool is killed, in
// case the keychain is locked and the system asks the user for its password.
#include <utility>

#include "platform/install.h"
#include "platform/run.h"
#include "platform/secret_store.h"

namespace veltrane::platform {
namespace {

// security exits with the low byte of errSecItemNotFound (-25300) when there is no item.
constexpr int kNoSuchItem = 44;
// The interactive mode reads at most this many bytes of a line, its end included; the
// rest of a longer line would run as a command of its own.
constexpr size_t kMaxLine = 4095;

std::string Quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

base::Error ToolFailed(std::string_view what, const RunOutput& out) {
  std::string text =
      "security " + std::string(what) + ": exit status " + std::to_string(out.ExitCode);
  std::string_view detail = out.Stderr;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  if (!detail.empty()) text += ": " + std::string(detail);
  return base::Error(std::move(text));
}

class Keychain : public SecretStore {
 public:
  Keychain(std::string profile, std::chrono::milliseconds timeout)
      : profile_(std::move(profile)), service_(KeychainService(profile_)), timeout_(timeout) {}

  std::string_view Prefix() const override { return kKeychainPrefix; }

  base::Status Put(std::string_view item, std::string_view secret) const override {
    auto line = KeychainAddLine(item, profile_, secret);
    if (!line) return base::Fail(line.error());
    auto out = RunToolWithInput({"security", "-i"}, *line, timeout_);
    if (!out) return base::Fail(out.error());
    if (out->ExitCode != 0) return base::Fail(ToolFailed("add-generic-password", *out));
    return base::Ok();
  }

  base::Result<std::string> Get(std::string_view item) const override {
    auto out = RunToolWithInput(
        {"security", "find-generic-password", "-a", std::string(item), "-s", service_, "-w"}, {},
        timeout_);
    if (!out) return base::Fail(out.error());
    if (out->ExitCode == kNoSuchItem) return base::Fail("no such item", base::ErrorKind::kNotFound);
    if (out->ExitCode != 0) return base::Fail(ToolFailed("find-generic-password", *out));
    std::string_view hex = out->Stdout;
    if (hex.ends_with('\n')) hex.remove_suffix(1);
    auto secret = parts::HexDecode(hex);
    if (!secret) return base::Fail(secret.error().Wrap("the keychain item"));
    return secret;
  }

  base::Status Delete(std::string_view item) const override {
    auto out = RunToolWithInput(
        {"security", "delete-generic-password", "-a", std::string(item), "-s", service_}, {},
        timeout_);
    if (!out) return base::Fail(out.error());
    if (out->ExitCode != 0 && out->ExitCode != kNoSuchItem) {
      return base::Fail(ToolFailed("delete-generic-password", *out));
    }
    return base::Ok();
  }

 private:
  std::string profile_;
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SecretStore> KeychainStore(std::string profile, std::chrono::milliseconds timeout) {
  return std::make_unique<Keychain>(std::move(profile), timeout);
}

std::string KeychainService(const std::string& profile) {
  return AgentLabel(profile) + ".storage";
}

base::Result<std::string> KeychainAddLine(std::string_view item, const std::string& profile,
                                          std::string_view secret) {
  const std::string service = KeychainService(profile);
  const std::string label = SecretLabel(profile);
  for (std::string_view arg : {item, std::string_view(service), std::string_view(label)}) {
    if (arg.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
      return base::Fail("a line end in a keychain attribute", base::ErrorKind::kInvalid);
    }
  }
  std::string line = "add-generic-password -U -a " + Quoted(item) + " -s " + Quoted(service) +
                     " -l " + Quoted(label) + " -w " + Quoted(parts::HexEncode(secret)) + "\n";
  if (line.size() > kMaxLine) {
    return base::Fail("the secret is too long for the keychain tool", base::ErrorKind::kInvalid);
  }
  return line;
}

}  // namespace veltrane::platform
