// The trial of a swapped-in executable: the previous one is kept until the new one
// has started and answered, and comes back when it does not.
//
//   <exe>.trial    written right after the swap: {"version","previous","aside"}
//   <exe>.refused  a trial that failed: the same record; its version is not tried
//                  again (a build that cannot start here would otherwise be fetched
//                  and tried on every check)
//
// The old program restarts into the new one under watch (HandOver, restart.h). The
// new program confirms the trial once its settings server is up and its service
// record written (ConfirmTrial): it removes the marker and tidies the old file.
// The watcher that gives up claims the marker first (GoBack: a rename to
// ".refused"), so exactly one side wins: either the new program has confirmed and
// stays, or the marker was claimed before and the previous file is put back. While
// the marker exists, Tidy leaves the previous file alone.
//
// A trial that nobody watches (the old program ended otherwise between the swap and
// the restart) is confirmed by the new program when it gets as far as answering.
//
// Thread-safety: plain file operations on markers that renames keep whole.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "update/files.h"

namespace veltrane::update {

struct Trial {
  std::string Version;   // the swapped-in version
  std::string Previous;  // the version it replaced
  std::string Aside;     // where the previous executable is
};

// Writes exe's trial marker.
base::Status BeginTrial(const std::string& exe, const Trial& trial);

// The trial marker of exe, when there is a readable one.
std::optional<Trial> PendingTrial(const std::string& exe);

// Called by the program running from exe once it answers, with its own version.
// When a trial of this version waits, removes the marker, the refusal of an earlier
// trial and the previous executable (Tidy); true when this call confirmed one. The
// trial's previous version (another program still running the old file) leaves the
// marker alone; a marker of any other version (the swap was undone by hand) is
// dropped.
bool ConfirmTrial(const std::string& exe, const std::string& version);

// The new executable did not answer: claims the marker (renaming it to the refusal)
// and renames the previous executable back to exe. True when it is back; false when
// the trial had been confirmed first (or there was none), so exe stays as it is.
base::Result<bool> GoBack(const std::string& exe, const FileOps& ops = {});

// The version of the last failed trial; "" when there is none.
std::string RefusedVersion(const std::string& exe);

}  // namespace veltrane::update
