// The commands of the command line (veltrane status, url, room, folder, share, name):
// each finds the running background program through service.json in the data
// directory, which it reads itself, and calls the same settings API actions as the
// settings page, so that the checks and the messages are the page's. The token in
// service.json is only ever in this process's memory, never on a command line.
// Exit status: 0 done, 1 refused (the reason on the error output) or no background
// program, 2 a usage error (with the usage on the error output).
//
// Thread-safety: RunCommand runs on the calling thread and blocks while the
// background program answers.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace veltrane::cmd {

// Whether the arguments after the program name start with a command (any word that
// is not a flag; an unknown one is a usage error of RunCommand).
bool IsCommand(const std::vector<std::string>& args);

// Runs the command args names against the background program of the data directory
// dir, writing to out and err; returns the exit status.
int RunCommand(const std::vector<std::string>& args, const std::string& dir, std::FILE* out,
               std::FILE* err);

// The commands' part of the usage text.
std::string CommandUsage();

}  // namespace veltrane::cmd
