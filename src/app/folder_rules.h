// Folder rules: where received folders may be placed, which folders the user may
// add, and how a received folder moves to a new place.
//
// Paths are compared ignoring letter case (a folder typed as "~/photos" and one
// on disk as "~/Photos" are treated as one place, as they are on the file systems
// that ignore case) and both as written and with symbolic links resolved, so that
// neither a case change nor a link can slip one synced folder inside another.
//
// Thread safety: every function is stateless and safe to call from any thread;
// they read the environment (HOME, XDG_*) and the file system, and the checks
// and moves block on file system calls, so callers must not hold locks across
// them. Refusals carry the exact text shown to the user, kind kInvalid (kNotFound
// for a missing folder).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/error.h"

namespace veltrane::app {

// p cleaned lexically (duplicate "/", "." and ".." removed; "" gives "."). Pure.
std::string CleanFilePath(const std::string& p);

// p cleaned with symbolic links resolved. When p does not exist, the longest
// existing leading part is resolved and the rest appended, so that a new folder
// below a link is still seen where it will be; p cleaned when nothing resolves.
std::string RealPath(const std::string& p);

// True when inner is outer or lies inside it, ignoring case, compared first as
// written and then on the RealPath forms. An empty path is within nothing.
bool Within(const std::string& outer, const std::string& inner);

// Within(a, b) or Within(b, a).
bool Overlaps(const std::string& a, const std::string& b);

// The cleaned paths are equal ignoring case, or their RealPath forms are.
bool SamePath(const std::string& a, const std::string& b);

// The folders that are never synced nor used for received folders: "/" (which
// stands for the root itself only), the system folders of Linux and macOS, the
// user's configuration and cache folders, ~/.local and ~/Library.
std::vector<std::string> SystemFolders();

// The place for received folders that typed names, created with its parents.
// Refuses a blank or relative path, a system folder or the home folder itself
// (a place inside the home folder is fine), a place overlapping a synced folder,
// another room's folder or data_dir. "/" stands for "/Veltrane".
base::Result<std::string> CheckAcceptRoot(const std::string& typed, const std::string& dataDir,
                                          const Config& cfg);

// cfg's folders that lie within its accept root, in order; none without one.
std::vector<FolderConfig> ReceivedFolders(const Config& cfg);

// The first of p, "p (2)", "p (3)", ... that does not exist or is an empty folder
// and overlaps none of taken (targets already chosen by the same move and the
// configured folders' paths): two folders must never end up on one path.
std::string FreePlace(const std::string& p, const std::vector<std::string>& taken);

// Moves the folder from to to (to's parents are created; an empty folder at to is
// replaced). A rename when possible, else a copy that keeps file times, modes and
// symbolic links and is flushed to stable storage before anything is removed; a
// failed copy removes what it made and leaves from untouched. After a copy only
// what was copied, unchanged, is removed from from: anything else stays and the
// result is an error of kind kLeftBehind ("left behind: ...").
//
// A copy is made under MoveTempPlace(to) and renamed to to once complete, so that
// to never holds half a folder. after_copy (when set) runs once the copy is in
// place at to and before anything is removed from from.
base::Status MoveTree(const std::string& from, const std::string& to,
                      const std::function<void()>& afterCopy = nullptr);

// Where a copy to to is made: a hidden folder beside it whose name says what it
// is (".veltrane-move-" and to's name).
std::string MoveTempPlace(const std::string& to);

// A move in progress noted in data_dir (moving.json, naming MoveTempPlace(to)),
// so that a copy cut short by a crash is removed at the next start.
base::Status NoteMove(const std::string& dataDir, const std::string& to);
// Forgets the note.
void EndMove(const std::string& dataDir);
// Removes the copy a noted move left, if any, and the note. Only a folder whose
// name is that of a temporary place is removed. Returns the removed path.
std::optional<std::string> RemoveMoveLeftover(const std::string& dataDir);

// Whether path (already cleaned) may be added as a synced folder: an existing
// folder that is not the whole disk and overlaps no system folder.
base::Status CheckShareable(const std::string& path);

// Whether path collides with a folder already synced (state_folders, then cfg's
// folders), the place for received folders, another room's folders or data_dir.
base::Status FolderConflict(const std::string& path, const std::vector<FolderConfig>& stateFolders,
                            const std::string& dataDir, const Config& cfg);

}  // namespace veltrane::app
