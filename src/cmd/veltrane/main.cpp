// veltrane: the front (makes sure the background program runs and opens its
// settings page) and, with --service, the background program itself.
#include <cstdio>
#include <string>
#include <vector>

#include "app/datadir.h"
#include "base/file.h"
#include "cmd/veltrane/flags.h"
#include "cmd/veltrane/service.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = cmd::ParseFlags(args);
  if (parsed.help || !parsed.error.empty()) {
    if (!parsed.error.empty()) std::fprintf(stderr, "%s\n", parsed.error.c_str());
    std::fputs(cmd::Usage(argc > 0 ? argv[0] : "veltrane").c_str(), stderr);
    return parsed.help ? 0 : 2;
  }
  std::string dir = app::DataDir();
  std::string exe = base::ExecutablePath();
  if (exe.empty() && argc > 0) exe = argv[0];

  const auto& f = parsed.flags;
  if (f.service) return cmd::RunService(dir, exe);
  if (f.quit) {
    std::fputs("Veltrane: asking a running background program to end is not available yet\n",
               stderr);
    return 0;
  }
  if (f.uninstall) {
    std::fputs("Veltrane: uninstalling is not available yet\n", stderr);
    return 0;
  }
  std::fputs("Veltrane: the front is not available yet; start the background program with "
             "--service\n",
             stderr);
  return 0;
}
