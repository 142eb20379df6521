// The macOS desktop form: osascript runs the dialogs, open opens paths and addresses.
#include "platform/desktop_mac.h"

#include <initializer_list>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/desktop_parts.h"
#include "platform/run.h"

namespace veltrane::platform {
namespace {

std::vector<std::string> Osascript(std::initializer_list<std::string> lines) {
  std::vector<std::string> argv = {"osascript"};
  for (const auto& line : lines) {
    argv.push_back("-e");
    argv.push_back(line);
  }
  return argv;
}

// osascript reports a dialog the user cancelled as a failure like any other; only the
// AppleScript error number -128 ("User canceled") in its error output tells them apart.
bool UserCancelled(const RunOutput& out) {
  return out.ExitCode != 0 && out.Stderr.find("(-128)") != std::string::npos;
}

base::Error ToolFailed(const RunOutput& out) {
  std::string text = "osascript: exit status " + std::to_string(out.ExitCode);
  auto detail = base::TrimSpace(out.Stderr);
  if (!detail.empty()) text += ": " + std::string(detail);
  return base::Error(std::move(text));
}

class MacForm : public Desktop {
 public:
  explicit MacForm(base::Logger log) : log_(std::move(log)) {}

  base::Result<std::optional<std::string>> PickFolder(std::string_view prompt) const override {
    auto out = RunTool(FolderChooserScript(prompt));
    if (!out) return base::Fail(parts::NoChooser(kNoFolderChooser, log_, out.error()));
    if (UserCancelled(*out)) return std::nullopt;
    if (out->ExitCode != 0)
      return base::Fail(parts::NoChooser(kNoFolderChooser, log_, ToolFailed(*out)));
    std::string_view path = base::TrimSpace(out->Stdout);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }

  base::Result<std::optional<std::vector<std::string>>> PickFiles(
      std::string_view prompt, std::string_view startFolder) const override {
    auto out = RunTool(FileChooserScript(prompt, startFolder));
    if (!out) return base::Fail(parts::NoChooser(kNoFileChooser, log_, out.error()));
    if (UserCancelled(*out)) return std::nullopt;
    if (out->ExitCode != 0)
      return base::Fail(parts::NoChooser(kNoFileChooser, log_, ToolFailed(*out)));
    std::vector<std::string> paths;
    for (const auto& line : parts::NonEmptyLines(out->Stdout)) {
      auto path = base::TrimSpace(line);
      if (!path.empty()) paths.emplace_back(path);
    }
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  base::Status OpenPath(std::string_view pathOrUrl) const override {
    auto out = RunTool({"open", std::string(pathOrUrl)});
    if (!out) return base::Fail(out.error());
    if (out->ExitCode != 0) {
      return base::Fail("open " + std::string(pathOrUrl) + ": exit status " +
                        std::to_string(out->ExitCode));
    }
    return base::Ok();
  }

  void Tell(std::string_view message) const override {
    parts::PrintLine(message);
    // Whether the dialog showed or how it was closed changes nothing for the caller.
    (void)RunTool(MessageScript(message));
  }

 private:
  base::Logger log_;
};

}  // namespace

std::string AppleScriptText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> FolderChooserScript(std::string_view prompt) {
  return Osascript(
      {"activate", "POSIX path of (choose folder with prompt " + AppleScriptText(prompt) + ")"});
}

std::vector<std::string> FileChooserScript(std::string_view prompt, std::string_view folder) {
  return Osascript({"activate",
                    "set picked to choose file with prompt " + AppleScriptText(prompt) +
                        " default location (POSIX file " + AppleScriptText(folder) +
                        ") with multiple selections allowed",
                    "set out to \"\"", "repeat with one in picked",
                    "set out to out & POSIX path of one & linefeed", "end repeat", "return out"});
}

std::vector<std::string> MessageScript(std::string_view message) {
  return Osascript({"display dialog " + AppleScriptText(message) + " with title " +
                    AppleScriptText("Veltrane") + " buttons {\"OK\"} default button 1"});
}

std::unique_ptr<Desktop> MacDesktop(base::Logger log) {
  return std::make_unique<MacForm>(std::move(log));
}

}  // namespace veltrane::platform
