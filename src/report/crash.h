// Crash output: what a fatal signal leaves behind for the next start to report.
//
// On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT the handler writes, to the crash file
// and to standard error, a first line naming the signal (and the faulting address
// when the system gave one), the build's identity line, the process and thread ids
// and a backtrace of raw return addresses; addresses inside the executable are
// written as offsets from its load address ("veltrane+0x1a2b"), which addr2line
// resolves against the same build. Then the signal is raised again with its default
// action, so the process still dies of it (and dumps core where the system does).
//
// The handler only formats into a stack buffer and calls write, getpid, syscall,
// backtrace and raise: backtrace is called once while installing, so that the
// unwinder is loaded before any crash. It runs on an alternate stack in the thread
// that installed it (a stack overflow there is caught too); other threads run it on
// their own stack. Only the first crashing thread writes.
//
// Thread-safety: CatchFatalSignals may be called from any thread, but is meant for
// start-up; a second call moves the output to the new file and keeps the handlers.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrane::report {

// Creates or empties path (mode 0600), makes it the crash output and installs the
// handlers. identity is written as the report's second line (cut at 400 bytes).
base::Status CatchFatalSignals(const std::string& path, const std::string& identity);

// The GNU build id of the running executable in lower-case hexadecimal, in groups
// of eight separated by "-" (so that report scrubbing keeps it); empty when the
// executable has none.
std::string BuildID();

}  // namespace veltrane::report
