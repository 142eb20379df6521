// veltrane: the front (makes sure the background program runs and opens its
// settings page), with --service the background program itself, and with a command
// (cli.h) a command line over the running one's settings.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/datadir.h"
#include "app/service_record.h"
#include "base/file.h"
#include "cmd/veltrane/cli.h"
#include "cmd/veltrane/flags.h"
#include "cmd/veltrane/service.h"
#include "platform/desktop.h"
#include "platform/install.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (cmd::IsCommand(args)) return cmd::RunCommand(args, app::DataDir(), stdout, stderr);
  auto parsed = cmd::ParseFlags(args);
  if (parsed.Version) {
    std::printf("veltrane %s\n", cmd::Version().c_str());
    return 0;
  }
  if (parsed.Help || !parsed.Error.empty()) {
    if (!parsed.Error.empty()) std::fprintf(stderr, "%s\n", parsed.Error.c_str());
    std::fputs(cmd::Usage("veltrane").c_str(), parsed.Help ? stdout : stderr);
    return parsed.Help ? 0 : 2;
  }
  std::string dir = app::DataDir();
  std::string exe = base::ExecutablePath();
  if (exe.empty() && argc > 0) exe = argv[0];

  const auto& f = parsed.Flags;
  if (f.Service) return cmd::RunService(dir, exe, f.LogStderr);
  if (f.Quit) {
    app::MarkStopped(dir);
    cmd::StopService(dir);
    return 0;
  }
  auto desktop = platform::SystemDesktop();
  auto installer =
      platform::SystemInstaller(platform::PlacesFromEnvironment(app::Profile(), cmd::Version()));
  if (f.Uninstall) {
    return platform::RemoveApp(*installer, *desktop, exe,
                               {[&] {
                                  app::MarkStopped(dir);
                                  cmd::StopService(dir);
                                },
                                [&] { app::ClearStopped(dir); }});
  }
  // The front. A profile is a second installation for trying things out: it runs from
  // where it is, as --portable does.
  if (!f.Portable && app::Profile().empty()) {
    auto installed = installer->Install(exe);
    if (!installed) {
      desktop->Tell("無法安裝 Veltrane：" + installed.error().Text());
      return 1;
    }
    exe = *installed;
  }
  app::ClearStopped(dir);
  auto remote = cmd::ConnectOrStart(dir, exe, std::chrono::seconds(30));
  if (!remote) {
    desktop->Tell("Veltrane 的背景程式沒有啟動：" + remote.error().Text());
    return 1;
  }
  if (f.Background) return 0;
  // The browser gets a one-time address: the token in service.json never goes onto a
  // command line (of the opener or the browser), which every user can read.
  auto url = remote->PageURL();
  if (!url) {
    desktop->Tell("無法開啟 Veltrane 設定：" + url.error().Text());
    return 1;
  }
  if (!desktop->OpenPath(*url)) {
    std::printf("Veltrane 設定（一分鐘內有效，只能開啟一次）：%s\n", url->c_str());
  }
  return 0;
}
