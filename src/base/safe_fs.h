// File operations beneath a root directory (a synced folder) that never pass
// through a symbolic link and never leave the root.
//
// Every path is relative to the root and is resolved one element at a time with
// openat(O_NOFOLLOW | O_DIRECTORY) (or in one openat2 call that refuses links), so
// a link placed anywhere in the path (also between a check and its use) makes the
// operation fail instead of following it. The root itself is opened as given.
// Used for every write inside a synced folder, and by the scanner to find the
// paths a watcher reports. Pure functions over the file system; thread-safe as
// far as the file system is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace veltrane::base {

// The directory rel below root ("" is the root). With create, missing directories
// are made with dir_mode (less the umask). A link or a file on the way fails: kind
// kInvalid for a link ("the path passes through a symbolic link"), kNotFound for a
// missing one.
Result<Fd> OpenDirBeneath(const std::string& root, std::string_view rel, bool create,
                          int dirMode = 0755);
// The same below the open directory rootDir, which stays open ("" opens it again).
Result<Fd> OpenDirBeneath(int rootDir, std::string_view rel, bool create, int dirMode = 0755);

// Sets the permission bits of name in the open directory dir; an error names the
// path shown.
Status SetModeIn(int dir, const std::string& name, std::string_view shown, uint32_t mode);
// The same for the file rel below root.
Status SetModeBeneath(const std::string& root, std::string_view rel, uint32_t mode);

// What is at a path, looked at without following links.
struct DiskStat {
  bool Exists = false;
  bool Regular = false;  // a plain file (not a link, directory or device)
  int64_t Size = 0;
  int64_t Mtime = 0;  // Unix ms
};

// The status of rel below root. A missing path (or a file where a directory is
// expected) is exists=false; a link on the way is an error of kind kInvalid.
Result<DiskStat> StatBeneath(const std::string& root, std::string_view rel);

// The same for name in the open directory dir (one element, never followed); an
// error names the path shown.
Result<DiskStat> StatIn(int dir, const std::string& name, std::string_view shown);

// Opens the file rel below root with open(2) flags (O_NOFOLLOW is always added),
// creating it with mode when flags ask for it; with create_dirs its missing parent
// directories are made (0755) first.
Result<Fd> OpenFileBeneath(const std::string& root, std::string_view rel, int flags,
                           int mode = 0644, bool createDirs = false);

// Sets the access and modification times of the file rel below root (Unix ms),
// without following a link.
Status SetTimesBeneath(const std::string& root, std::string_view rel, int64_t mtimeMs);
// The same for name in the open directory dir; an error names the path shown.
Status SetTimesIn(int dir, const std::string& name, std::string_view shown, int64_t mtimeMs);

// Removes the file rel below root; a missing file is not an error.
Status RemoveBeneath(const std::string& root, std::string_view rel);

// Renames from to to, both below root, creating to's parent (0755) first. Fails
// with kind kCrossDevice when the two lie on different file systems. Without
// replace, an existing file at to is left alone and the rename fails (kExists).
Status RenameBeneath(const std::string& root, std::string_view from, std::string_view to,
                     bool replace = true);

// Moves from to to (both below root): a rename, or across file systems a copy that
// keeps the modification time followed by removing from. The trash moves files
// this way.
Status MoveBeneath(const std::string& root, std::string_view from, std::string_view to);

// Removes dir (below root) and then its parents while they are empty; stops at the
// first one that is not empty or cannot be removed, and never removes root.
void RemoveEmptyParents(const std::string& root, std::string_view dir);

// Removes rel below root and, when it is a directory, everything in it. Links are
// removed as themselves, never followed; a missing path is not an error.
Status RemoveTreeBeneath(const std::string& root, std::string_view rel);

// The names in the directory rel below root ("." and ".." left out).
Result<std::vector<std::string>> ListBeneath(const std::string& root, std::string_view rel);

}  // namespace veltrane::base
