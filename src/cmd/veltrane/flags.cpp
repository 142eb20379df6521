#include "cmd/veltrane/flags.h"

#include <utility>

namespace veltrane::cmd {

namespace {

struct FlagInfo {
  const char* name;
  bool Flags::*field;
  const char* help;
};

constexpr FlagInfo kFlags[] = {
    {"background", &Flags::background,
     "start the background program without opening the settings page"},
    {"portable", &Flags::portable, "run from here without installing"},
    {"quit", &Flags::quit,
     "end the background program (it starts again at the next sign-in or when Veltrane is "
     "opened)"},
    {"service", &Flags::service, "run the background program"},
    {"uninstall", &Flags::uninstall, "remove the app (the synced folders stay)"},
};

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  for (const auto& arg : args) {
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = "bad flag syntax: " + arg;
      return out;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    const FlagInfo* info = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) info = &f;
    }
    if (!info) {
      out.error = "flag provided but not defined: -" + name;
      return out;
    }
    bool on = true;
    if (has_value) {
      if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") {
        on = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
                 value == "False") {
        on = false;
      } else {
        out.error = "invalid boolean value \"" + value + "\" for -" + name;
        return out;
      }
    }
    out.flags.*(info->field) = on;
  }
  return out;
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

}  // namespace veltrane::cmd
