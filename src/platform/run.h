// Running a desktop tool: start it without a shell, collect what it prints, wait for it.
//
// The desktop facilities (choosers, message dialogs, opening a path) all hand the work
// to a system tool and wait for its answer. Arguments are passed as an argument vector
// and never through a shell, so a prompt or path cannot inject commands. The child gets
// an empty input (or the given one); its output and error streams come back as text.
// Every descriptor made here is close-on-exec, so no other child inherits them. A tool
// handed a secret gets it on its standard input, never in its arguments (which every
// user of the computer can read in the process list).
//
// Thread-safety: every function is safe to call from any thread. RunTool blocks until the
// child ends, which for a dialog means until the user answers it; there is no limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::platform {

// What a finished tool left behind.
struct RunOutput {
  int ExitCode = 0;    // the status it exited with
  std::string Stdout;  // its standard output, at most kMaxRunOutput bytes
  std::string Stderr;  // its standard error, at most kMaxRunOutput bytes
};

// More output than this is read and dropped, so a runaway tool cannot fill memory.
inline constexpr size_t kMaxRunOutput = 4 << 20;

// Runs argv[0] (looked up on PATH when it holds no "/") with the other elements as its
// arguments and waits for it to end. A tool that cannot be started is an error (of kind
// kNotFound when it does not exist), and so is one that ends by a signal; a non-zero exit
// status is not an error here, because the callers tell a cancelled dialog from a failure.
base::Result<RunOutput> RunTool(const std::vector<std::string>& argv);

// Runs argv[0] (looked up on PATH when it holds no "/") in a process group of its own,
// writes input to its standard input and closes it, and collects its output as RunTool
// does. When it has not ended after timeout, the whole group is killed and the answer is
// an error of kind kDeadline. A tool that cannot start is an error (kNotFound when it
// does not exist), as is one ended by a signal; a non-zero exit status is not.
base::Result<RunOutput> RunToolWithInput(const std::vector<std::string>& argv,
                                         std::string_view input, std::chrono::milliseconds timeout);

// The full path of the executable file called name in a directory of PATH, if any.
std::optional<std::string> FindProgram(std::string_view name);

}  // namespace veltrane::platform
