// The file store: where secrets go when the desktop has no secret store that answers.
// The folder is the user's own (0700) and each file is readable by the user alone
// (0600), the same protection the rest of the data directory has, but apart from
// config.json, which is shown, copied and sent with error reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "platform/secret_store.h"

namespace veltrane::platform {
namespace {

class FileStore : public SecretStore {
 public:
  FileStore(std::string dir, std::string profile)
      : dir_(std::move(dir)), profile_(std::move(profile)) {}

  std::string_view Prefix() const override { return kSecretFilePrefix; }

  base::Status Put(std::string_view item, std::string_view secret) const override {
    if (auto made = ensureDir(); !made) return base::Fail(made.error());
    // Flushed before the rename: the caller drops the only other copy once this returns.
    return base::WriteFileAtomic(path(item), secret, 0600, true);
  }

  base::Result<std::string> Get(std::string_view item) const override {
    return base::ReadFile(path(item));
  }

  base::Status Delete(std::string_view item) const override {
    std::string file = path(item);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return base::FailErrno("remove " + file, errno);
    }
    return base::Ok();
  }

 private:
  std::string path(std::string_view item) const {
    return base::JoinPath(dir_, SecretFileName(profile_, item));
  }

  // The folder exists, is a real folder (not a link to elsewhere), and only the user may
  // enter it; wider bits left by someone else are narrowed.
  base::Status ensureDir() const {
    if (auto made = base::MkdirAll(dir_, 0700); !made) return base::Fail(made.error());
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0) return base::FailErrno("stat " + dir_, errno);
    if (!S_ISDIR(st.st_mode)) return base::FailErrno("use " + dir_, ENOTDIR);
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) {
      return base::FailErrno("chmod " + dir_, errno);
    }
    return base::Ok();
  }

  std::string dir_;
  std::string profile_;
};

}  // namespace

std::unique_ptr<SecretStore> SecretFileStore(std::string dir, std::string profile) {
  return std::make_unique<FileStore>(std::move(dir), std::move(profile));
}

std::string SecretFileName(std::string_view profile, std::string_view item) {
  if (profile.empty()) return std::string(item);
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : profile) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  name += '-';
  name += item;
  return name;
}

}  // namespace veltrane::platform
