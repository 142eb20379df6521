// Restarting into a swapped-in executable under watch.
//
// The old program, once it has ended its work and released its lock, starts the new
// executable in a session of its own and waits for it to confirm its trial
// (trial.h). When it does, the old program ends and the new one runs on (a new
// process id). When the new executable ends with a failure, or does not confirm
// within the window, the old program stops it (by its process id, which it knows
// as its parent), claims the trial, puts the previous executable back, and the
// caller starts that again in its own place (exec).
//
// Thread-safety: HandOver blocks the calling thread for up to the window; call it
// from the main thread once everything else has stopped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "update/files.h"

namespace veltrane::update {

// Starts exe with args (the current environment and standard streams) and waits up
// to window for it to confirm the pending trial. Ok: it answered and runs on. An
// error says why the new executable was given up; exe then holds the previous
// executable again, or the new one when it confirmed at the very last moment, and
// the caller starts whatever exe holds.
base::Status HandOver(const std::string& exe, const std::vector<std::string>& args,
                      std::chrono::milliseconds window, const FileOps& ops = {});

}  // namespace veltrane::update
