// Test support: stand-in desktop tools. Each is a small shell script in a fresh
// directory that becomes the whole PATH for the test, so the machine's own tools are
// never found. A script records its arguments (NUL-separated, so any text survives) and
// how often it ran, then prints its scripted answer and exits with its scripted status.
// The scripts use shell built-ins only, since nothing else is on PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace veltrane::platform {

// One stand-in tool: what it prints and how it exits.
struct FakeTool {
  std::string Name;
  std::string Stdout;
  int ExitCode = 0;
  std::string Stderr;
};

class FakeTools {
 public:
  FakeTools() {
    std::string tmpl = ::testing::TempDir() + "vtplatformXXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) saved_.push_back(get(name));
    ::setenv("PATH", dir_.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~FakeTools() {
    const char* names[] = {"PATH", "DISPLAY", "WAYLAND_DISPLAY"};
    for (size_t i = 0; i < saved_.size(); i++) {
      if (saved_[i]) {
        ::setenv(names[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    std::filesystem::remove_all(dir_);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& Dir() const { return dir_; }

  // Sets a display variable for the test ("DISPLAY" or "WAYLAND_DISPLAY").
  void SetDisplay(const char* variable) { ::setenv(variable, ":99", 1); }

  void Install(const FakeTool& tool) {
    std::string body = "printf '%s' " + quote(tool.Stdout) + "\n";
    body += "printf '%s' " + quote(tool.Stderr) + " >&2\n";
    body += "exit " + std::to_string(tool.ExitCode) + "\n";
    InstallScript(tool.Name, body);
  }

  // A tool whose behaviour after recording its arguments is the given shell text.
  void InstallScript(const std::string& name, const std::string& body) {
    std::string base = dir_ + "/" + name;
    std::string script = "#!/bin/sh\n";
    script += "printf x >> " + quote(base + ".calls") + "\n";
    script += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + quote(base + ".args") + "\n";
    script += body;
    {
      std::ofstream out(base, std::ios::binary | std::ios::trunc);
      out << script;
    }
    ::chmod(base.c_str(), 0755);
  }

  // The arguments of the tool's last run (without its own name).
  std::vector<std::string> Args(const std::string& name) const {
    std::string data = read(dir_ + "/" + name + ".args");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); i++) {
      if (data[i] == '\0') {
        args.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  // How many times the tool ran.
  size_t Calls(const std::string& name) const { return read(dir_ + "/" + name + ".calls").size(); }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A single-quoted shell word holding text exactly.
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

  std::string dir_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace veltrane::platform
