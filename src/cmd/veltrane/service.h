// The background program: its lock, its log, and its life from start to quit.
// Everything here runs on the main thread unless noted.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/service_record.h"
#include "base/error.h"
#include "base/log.h"

namespace veltrane::cmd {

// Opens or creates path (mode 0600) and takes an exclusive, non-blocking flock on
// it. The release function unlocks and closes the file; it runs at most once.
base::Result<std::function<void()>> LockFile(const std::string& path);

// Rotates log.txt to log.txt.1 when it is larger than 5 MiB, then opens log.txt for
// appending (mode 0600); while running, it rotates again whenever it passes 5 MiB. A log that
// cannot be opened discards its records. The level is debug when VELTRANE_DEBUG is set, else info.
// Errors are also reported, and crashes caught, when this run makes error reports (reports.h).
// Records also go to standard error, without times, when toStderr is set or standard
// error is the journal's stream (JOURNAL_STREAM names its device and inode); there
// each line starts with its syslog priority.
base::Logger OpenLog(const std::string& dir, bool toStderr = false);

// Whether the background program was started by systemd (INVOCATION_ID is set): a
// start the user asked for, which the stopped marker does not hold back.
bool StartedBySystemd();

// The build's version text and "os/arch" of the build.
std::string Version();
std::string System();

// Exit statuses of a background program that does not run. Each refusal also says
// why on standard error. Another program holding the lock has a status of its own,
// so that a supervisor can tell it from a failure worth another try.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitAlreadyRuns = 3;
inline constexpr int kExitEnded = 4;  // the stopped marker, at a start not asked for

// Runs the background program until SIGTERM, SIGINT, SIGHUP or a quit request.
// Returns the process exit status: 0 after a clean end, else one of the above.
int RunService(const std::string& dir, const std::string& exe, bool logStderr = false);

// Starts exe with args in a session of its own, its standard streams on the null
// device, and forgets it. The child does not inherit INVOCATION_ID and JOURNAL_STREAM:
// they describe this process's systemd unit, not the child.
base::Status StartDetached(const std::string& exe, const std::vector<std::string>& args);

// Finds the running background program, starting it when none answers and waiting
// up to longest for it ("沒有回應" when it never answers).
base::Result<app::Remote> ConnectOrStart(const std::string& dir, const std::string& exe,
                                         std::chrono::milliseconds longest);

// Asks the running background program to end and waits up to 15 s for it to go.
void StopService(const std::string& dir);

}  // namespace veltrane::cmd
