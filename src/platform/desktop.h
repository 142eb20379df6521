// Desktop: the few things the program asks of the user's desktop.
//
// The program has no windows of its own. To ask for a folder or files, show a message,
// or open a document or web address, it hands the work to a system tool and waits for
// it: on macOS osascript and open, on Linux zenity or kdialog and xdg-open. Both forms
// are plain code that runs anywhere (the macOS one is tested on Linux with stand-in
// tools on PATH); SystemDesktop picks the one for the system the program is built for.
//
// A chooser distinguishes three outcomes: a choice; nothing, when the user cancelled;
// and an error when no chooser can be shown here (no tool, no display, or the tool
// failed). The error's text always contains "無法選擇": the settings page looks for it
// and lets the user type paths instead.
//
// Thread-safety: a Desktop holds no mutable state; every method may be called from any
// thread, also at the same time. Every method blocks until its tool ends, which for a
// chooser or message means until the user answers it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace veltrane::platform {

// The texts of the "no chooser here" errors.
inline constexpr std::string_view kNoFolderChooser = "這台電腦無法選擇資料夾";
inline constexpr std::string_view kNoFileChooser = "這台電腦無法選擇檔案";

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Asks the user for one folder. The path (no trailing "/"), nullopt when the user
  // cancelled, or the kNoFolderChooser error.
  virtual base::Result<std::optional<std::string>> PickFolder(std::string_view prompt) const = 0;

  // Asks the user for one or more files, starting in start_folder (may be empty). The
  // paths in the order the tool lists them, nullopt when the user cancelled, or the
  // kNoFileChooser error.
  virtual base::Result<std::optional<std::vector<std::string>>> PickFiles(
      std::string_view prompt, std::string_view startFolder) const = 0;

  // Opens a file, folder or web address with the system's handler. An error when the
  // tool cannot start or reports a failure.
  virtual base::Status OpenPath(std::string_view pathOrUrl) const = 0;

  // Prints the message and a line end on standard output, then shows it in a dialog
  // when one can be shown and waits for it to be dismissed. Never fails.
  virtual void Tell(std::string_view message) const = 0;
};

// The macOS form: osascript for choosers and messages, open for paths.
std::unique_ptr<Desktop> MacDesktop(base::Logger log = {});

// The Linux form: zenity (else kdialog) for choosers, zenity or notify-send for
// messages, xdg-open for paths; choosers only when DISPLAY or WAYLAND_DISPLAY is set.
std::unique_ptr<Desktop> LinuxDesktop(base::Logger log = {});

// The form for the system this program is built for. Why a chooser failed goes to log;
// the error itself carries only the text the settings page shows.
std::unique_ptr<Desktop> SystemDesktop(base::Logger log = {});

}  // namespace veltrane::platform
