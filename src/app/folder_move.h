// The steps of MoveTree (folder_rules.h) below the rename: the copy across file
// systems and the removal of what was copied. Declared here so that tests can
// drive the copy on one file system and change the source between the copy and
// the removal; the rest of the program calls MoveTree.
//
// Thread safety: stateless, blocking file system calls only; the caller makes
// sure nothing else moves the same folders at the same time.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace veltrane::app::internal {

// Copies the regular file name in the directory from_dir to a new file of the
// same name in to_dir (created exclusively, never through a link) with the
// source's permission bits (& 0777); its access and modification times become the
// source's modification time, and it is flushed to stable storage before the
// call returns. Returns the source's status as it was when copying began; a
// source that is no longer a regular file is an error.
base::Result<struct stat> CopyFileTimes(int fromDir, const std::string& name, int toDir);

// Copies the folder from into to, which must not exist yet: folders 0755,
// regular files through CopyFileTimes, symbolic links as links; other special
// files are skipped. Links are never followed. The copy is made under
// MoveTempPlace(to) and renamed to to when complete and flushed. On failure the
// copy is removed with everything in it and from is untouched. Otherwise
// after_copy (when set) runs, and from loses exactly the entries that were copied
// and have not changed since; when anything stays, the result is an error of
// kind kLeftBehind whose text is "left behind: " and the first reason.
base::Status MoveByCopy(const std::string& from, const std::string& to,
                        const std::function<void()>& afterCopy);

}  // namespace veltrane::app::internal
