#include "update/files.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "update/trial.h"

namespace veltrane::update {

int FileOps::Rename(const std::string& from, const std::string& to) const {
  if (RenameFn) return RenameFn(from, to);
  return ::rename(from.c_str(), to.c_str());
}

base::Result<std::string> MoveAside(const std::string& path, const FileOps& ops) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::FailErrno("stat " + path, errno);
  }
  std::string aside = path + ".old";
  if (std::remove(aside.c_str()) != 0 && errno != ENOENT) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    aside = path + ".old-" + std::to_string(ns);
  }
  // Another program may hold the file for a moment (a virus scanner, a backup):
  // a few seconds of retries ride that out.
  constexpr int kTries = 20;
  int err = 0;
  for (int i = 0; i < kTries; i++) {
    if (ops.Rename(path, aside) == 0) return aside;
    err = errno;
    std::this_thread::sleep_for(ops.RetryPause);
  }
  return base::FailErrno("rename " + path, err);
}

base::Result<std::string> Replace(const std::string& exe, const std::string& fresh,
                                  const FileOps& ops) {
  auto aside = MoveAside(exe, ops);
  if (!aside) return base::Fail(aside.error());
  if (ops.Rename(fresh, exe) != 0) {
    auto err = base::Error::FromErrno("rename " + fresh, errno);
    if (!aside->empty()) ops.Rename(*aside, exe);
    return base::Fail(err);
  }
  return aside;
}

void Tidy(const std::string& exe) {
  std::string keep;
  if (auto trial = PendingTrial(exe)) keep = trial->Aside;
  auto drop = [&](const std::string& path) {
    if (path != keep) std::remove(path.c_str());
  };
  drop(exe + ".old");
  drop(exe + ".new");
  // The pattern is exe's own path with glob's special characters escaped.
  std::string pattern;
  for (char c : exe) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += ".old-*";
  glob_t found{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; i++) drop(found.gl_pathv[i]);
  }
  ::globfree(&found);
}

}  // namespace veltrane::update
