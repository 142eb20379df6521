#include "cmd/veltrane/flags.h"

#include <utility>

#include "cmd/veltrane/cli.h"

namespace veltrane::cmd {

namespace {

struct FlagInfo {
  const char* Name;
  bool Flags::*Field;
  const char* Help;
};

constexpr FlagInfo kFlags[] = {
    {"background", &Flags::Background,
     "start the background program without opening the settings page"},
    {"log-stderr", &Flags::LogStderr,
     "with -service: write the log to standard error as well, without times"},
    {"portable", &Flags::Portable, "run from here without installing"},
    {"quit", &Flags::Quit,
     "end the background program (it starts again at the next sign-in or when Veltrane is "
     "opened)"},
    {"service", &Flags::Service, "run the background program"},
    {"uninstall", &Flags::Uninstall, "remove the app (the synced folders stay)"},
};

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  for (const auto& arg : args) {
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.Error = "bad flag syntax: " + arg;
      return out;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.Help = true;
      return out;
    }
    if (name == "version") {
      out.Version = true;
      return out;
    }
    const FlagInfo* info = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.Name) info = &f;
    }
    if (!info) {
      out.Error = "flag provided but not defined: -" + name;
      return out;
    }
    bool on = true;
    if (hasValue) {
      if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") {
        on = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
                 value == "False") {
        on = false;
      } else {
        out.Error = "invalid boolean value \"" + value + "\" for -" + name;
        return out;
      }
    }
    out.Flags.*(info->Field) = on;
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string out =
      "Usage:\n  " + program +
      " [flags]\n    \tstart the background program when it is not running and open "
      "the settings page\n  " +
      program + " COMMAND [ARGS]\n    \ta command to the running background program (below)\n\n" +
      CommandUsage() + "\nFlags:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.Name;
    out += "\n    \t";
    out += f.Help;
    out += "\n";
  }
  out += "  -help\n    \tprint this help\n  -version\n    \tprint the version\n";
  return out;
}

}  // namespace veltrane::cmd
