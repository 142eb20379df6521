// Running a tool that is handed a secret: the secret goes to its standard input, never
// into its arguments (which every user of the computer can read in the process list),
// and the tool gets a time limit, since a keychain tool may wait on a dialog.
//
// Thread-safety: callable from any thread. Blocks until the tool ends or its time is up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/run.h"

namespace veltrane::platform {

// Runs argv[0] (looked up on PATH when it holds no "/") in a process group of its own,
// writes input to its standard input and closes it, and collects its output as RunTool
// does. When it has not ended after timeout, the whole group is killed and the answer is
// an error of kind kDeadline. A tool that cannot start is an error (kNotFound when it
// does not exist), as is one ended by a signal; a non-zero exit status is not.
base::Result<RunOutput> RunToolWithInput(const std::vector<std::string>& argv,
                                         std::string_view input, std::chrono::milliseconds timeout);

}  // namespace veltrane::platform
