// The AppleScript pieces of the macOS desktop form, open to tests.
//
// Every dialog is a list of AppleScript lines that osascript runs, each passed as its
// own "-e" argument. Values the user or the program supplies (prompts, folders,
// messages) enter a script only as string literals made by AppleScriptText.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::platform {

// An AppleScript string literal holding text: every "\" doubled, every double quote
// preceded by "\", the whole between double quotes.
std::string AppleScriptText(std::string_view text);

// The osascript arguments ("-e", line, "-e", line, ...) of each dialog.
std::vector<std::string> FolderChooserScript(std::string_view prompt);
std::vector<std::string> FileChooserScript(std::string_view prompt, std::string_view folder);
std::vector<std::string> MessageScript(std::string_view message);

}  // namespace veltrane::platform
