// Test support: a temporary home folder whose path holds spaces and "&", with HOME,
// XDG_CONFIG_HOME and XDG_DATA_HOME pointing into it for the test's life, so that no
// test touches the real home. Helpers write fake executables that carry a version.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/install.h"

namespace veltrane::platform {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = ::testing::TempDir() + "vtinstallXXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ + "/home dir & \"more\"";
    std::filesystem::create_directories(home_);
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  }
  ~TempHome() {
    for (size_t i = 0; i < saved_.size(); i++) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }

 private:
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::string root_, home_;
  std::vector<std::optional<std::string>> saved_;
};

// The bytes of a fake executable of version (none when empty) with a distinct body.
inline std::string FakeExe(const std::string& version, const std::string& body) {
  std::string text = "#!/bin/sh\n# ";
  if (!version.empty()) {
    text += VELTRANE_VERSION_MARK + version;
    text += '\0';
  }
  return text + "\n# " + body + "\n";
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets the file's times an hour back, so that a rewrite shows as a newer time.
inline void Age(const std::string& path) {
  struct timeval tv[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

inline bool Aged(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtime < ::time(nullptr) - 3000;
}

// The names in dir that start with prefix (left-over temporary files).
inline std::vector<std::string> NamesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace veltrane::platform
