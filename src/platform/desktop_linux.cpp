// The Linux desktop form: zenity (else kdialog) for choosers and messages, notify-send
// for messages when zenity is missing, xdg-open for paths and addresses.
#include <cstdlib>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/desktop_parts.h"
#include "platform/run.h"

namespace veltrane::platform {
namespace {

// Both tools exit with 1 when the user closes the chooser without a choice.
constexpr int kCancelled = 1;

enum class ChooserTool { kZenity, kKdialog };

struct Chooser {
  ChooserTool Tool;
  std::string Path;
};

bool DisplaySet() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// A graphical chooser needs a display to show on and one of the tools to show it.
base::Result<Chooser> FindChooser() {
  if (!DisplaySet()) {
    return base::Fail("no display: DISPLAY and WAYLAND_DISPLAY are unset",
                      base::ErrorKind::kNotFound);
  }
  if (auto path = FindProgram("zenity")) return Chooser{ChooserTool::kZenity, std::move(*path)};
  if (auto path = FindProgram("kdialog")) return Chooser{ChooserTool::kKdialog, std::move(*path)};
  return base::Fail("neither zenity nor kdialog is on PATH", base::ErrorKind::kNotFound);
}

// The tool's answer: one path per line. Only line ends are removed, since a Linux file
// name may begin or end with a space.
std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Runs a chooser: its output, nullopt when the user cancelled, or why it failed.
base::Result<std::optional<std::string>> RunChooser(const std::vector<std::string>& argv) {
  auto out = RunTool(argv);
  if (!out) return base::Fail(out.error());
  if (out->ExitCode == kCancelled) return std::nullopt;
  if (out->ExitCode != 0) {
    std::string text = argv[0] + ": exit status " + std::to_string(out->ExitCode);
    auto detail = base::TrimSpace(out->Stderr);
    if (!detail.empty()) text += ": " + std::string(detail);
    return base::Fail(std::move(text));
  }
  return std::move(out->Stdout);
}

class LinuxForm : public Desktop {
 public:
  explicit LinuxForm(base::Logger log) : log_(std::move(log)) {}

  base::Result<std::optional<std::string>> PickFolder(std::string_view prompt) const override {
    auto chooser = FindChooser();
    if (!chooser) return base::Fail(parts::NoChooser(kNoFolderChooser, log_, chooser.error()));
    std::string title = "--title=" + std::string(prompt);
    std::vector<std::string> argv =
        chooser->Tool == ChooserTool::kZenity
            ? std::vector<std::string>{chooser->Path, "--file-selection", "--directory", title}
            : std::vector<std::string>{chooser->Path, title, "--getexistingdirectory"};
    auto answer = RunChooser(argv);
    if (!answer) return base::Fail(parts::NoChooser(kNoFolderChooser, log_, answer.error()));
    if (!*answer) return std::nullopt;
    std::string_view path = WithoutLineEnd(**answer);
    // The root folder keeps its only "/".
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    return std::string(path);
  }

  base::Result<std::optional<std::vector<std::string>>> PickFiles(
      std::string_view prompt, std::string_view startFolder) const override {
    auto chooser = FindChooser();
    if (!chooser) return base::Fail(parts::NoChooser(kNoFileChooser, log_, chooser.error()));
    std::vector<std::string> argv = {chooser->Path};
    std::string title = "--title=" + std::string(prompt);
    if (chooser->Tool == ChooserTool::kZenity) {
      argv.insert(argv.end(), {"--file-selection", "--multiple", "--separator=\n", title});
      // A trailing "/" makes zenity open the folder itself rather than select it.
      if (!startFolder.empty()) {
        std::string start = "--filename=" + std::string(startFolder);
        if (start.back() != '/') start += '/';
        argv.push_back(std::move(start));
      }
    } else {
      std::string start = startFolder.empty() ? std::string(".") : std::string(startFolder);
      argv.insert(argv.end(),
                  {title, "--getopenfilename", start, "--multiple", "--separate-output"});
    }
    auto answer = RunChooser(argv);
    if (!answer) return base::Fail(parts::NoChooser(kNoFileChooser, log_, answer.error()));
    if (!*answer) return std::nullopt;
    auto paths = parts::NonEmptyLines(**answer);
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  base::Status OpenPath(std::string_view pathOrUrl) const override {
    auto out = RunTool({"xdg-open", std::string(pathOrUrl)});
    if (!out) return base::Fail(out.error());
    if (out->ExitCode != 0) {
      return base::Fail("xdg-open " + std::string(pathOrUrl) + ": exit status " +
                        std::to_string(out->ExitCode));
    }
    return base::Ok();
  }

  void Tell(std::string_view message) const override {
    parts::PrintLine(message);
    if (!DisplaySet()) return;
    // Whether the message showed or how it was closed changes nothing for the caller.
    // zenity reads its text as markup unless told not to; a path with "<" or "&" in
    // it would otherwise show garbled or not at all.
    if (auto zenity = FindProgram("zenity")) {
      (void)RunTool(
          {*zenity, "--info", "--title=Veltrane", "--no-markup", "--text=" + std::string(message)});
    } else if (auto notify = FindProgram("notify-send")) {
      (void)RunTool({*notify, "--", "Veltrane", std::string(message)});
    }
  }

 private:
  base::Logger log_;
};

}  // namespace

std::unique_ptr<Desktop> LinuxDesktop(base::Logger log) {
  return std::make_unique<LinuxForm>(std::move(log));
}

}  // namespace veltrane::platform
