// The web pages built into the program. The bytes are those of the files under
// web/ at build time. Pure; thread-safe.
#pragma once

#include <string_view>

namespace veltrane::web {

// The settings page (web/settings.html). Its script and style elements carry the
// placeholder "__NONCE__", which the server replaces with each answer's nonce.
std::string_view SettingsPage();

}  // namespace veltrane::web
