// The command line's flags: six boolean flags, written with one or two leading
// dashes, and -help and -version. The commands are in cli.h.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace veltrane::cmd {

struct Flags {
  bool Service = false;
  bool Background = false;
  bool Quit = false;
  bool Uninstall = false;
  bool Portable = false;
  bool LogStderr = false;
};

struct ParsedFlags {
  cmd::Flags Flags;
  bool Help = false;     // -h or -help was given: print the usage and end with status 0
  bool Version = false;  // -version was given: print the version and end with status 0
  std::string Error;     // non-empty: print it and the usage, end with status 2
};

// Parses the arguments after the program name. Accepts -name, --name, and
// -name=true|false; parsing stops at "--" or the first argument that is not a flag.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage text: the forms of the command line, the commands (cli.h) and every
// flag's help text.
std::string Usage(const std::string& program);

}  // namespace veltrane::cmd
