// Swapping the executable: the running file is never written to. It is renamed
// aside (a running program survives that), the new file takes its name, and what
// is left beside it is removed later.
//
//   <exe>.new      the download in progress
//   <exe>.old      the previous executable, kept until the new one has answered
//                  (see trial.h); "<exe>.old-<ns>" when ".old" could not be removed
//
// Thread-safety: plain file operations; callers keep to one swap at a time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace veltrane::update {

// How the file operations rename and how long they pause between tries; tests
// make renames fail.
struct FileOps {
  std::function<int(const std::string& from, const std::string& to)> RenameFn;  // nullptr: ::rename
  std::chrono::milliseconds RetryPause{500};

  int Rename(const std::string& from, const std::string& to) const;
};

// Renames path aside to path + ".old" (removing whatever is there first) or, when
// that cannot be removed, to path + ".old-" + the time in Unix nanoseconds. Up to 20
// tries, RetryPause apart. The aside name; "" when nothing exists at path.
base::Result<std::string> MoveAside(const std::string& path, const FileOps& ops = {});

// Moves exe aside and renames fresh to exe. When that rename fails, the aside file is
// renamed back and the error returned. The aside name ("" when there was no exe).
base::Result<std::string> Replace(const std::string& exe, const std::string& fresh,
                                  const FileOps& ops = {});

// Removes exe + ".old", exe + ".new" and every exe + ".old-*"; errors are ignored.
// While an update waits for its new executable to answer (PendingTrial), the
// previous executable named there stays.
void Tidy(const std::string& exe);

}  // namespace veltrane::update
