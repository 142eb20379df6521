// syncnode: one sync engine on one room, for tests and benchmarks (the background
// program's Runner does this for users). Runs until SIGTERM or SIGINT.
//
//   syncnode --origin URL --room CODE --name NAME --key KEY --state DIR
//            --folder ID=PATH [--folder ...] [--edit ID=PATH ...] [--accept DIR] [--force-relay]
//            [--no-relay] [--any-interface] [--status-file PATH] [--upload-versions N] [--debug]
//
// Gathering is on loopback only, unless --any-interface: then on every interface
// of the network namespace syncnode runs in (benchmarks run it in namespaces of
// their own, joined by a veth pair). With --status-file, SIGUSR1 writes the
// engine's status JSON to PATH (through PATH.tmp and a rename). The log goes to
// stderr; "syncnode: running" on stdout once the engine and room start.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "engine/engine.h"
#include "room/room.h"

using namespace veltrane;

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "syncnode: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  room::Config rc;
  rc.Caps = {"files", "sync/1"};
  rc.LoopbackOnly = true;
  engine::Config ec;
  bool debug = false;
  std::string statusFile;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return "";
      return argv[++i];
    };
    if (a == "--origin") {
      rc.Origin = value();
    } else if (a == "--room") {
      rc.Room = value();
    } else if (a == "--name") {
      rc.Name = value();
      ec.DeviceName = rc.Name;
    } else if (a == "--key") {
      rc.Key = value();
      ec.DeviceID = rc.Key;
    } else if (a == "--state") {
      ec.StateDir = value();
    } else if (a == "--accept") {
      ec.AcceptRoot = value();
    } else if (a == "--folder") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos) return Usage("--folder takes ID=PATH");
      engine::FolderConfig f;
      f.ID = v.substr(0, eq);
      f.Name = f.ID;
      f.Path = v.substr(eq + 1);
      ec.Folders.push_back(f);
    } else if (a == "--edit") {
      // A folder given earlier becomes writable by members for one path, as a share
      // link's folder with access "edit" is.
      std::string v = value();
      auto eq = v.find('=');
      bool found = false;
      for (auto& f : ec.Folders) {
        if (eq != std::string::npos && f.ID == v.substr(0, eq)) {
          f.Access = "edit";
          f.Only.push_back(v.substr(eq + 1));
          found = true;
        }
      }
      if (!found) return Usage("--edit takes ID=PATH of a folder given before");
    } else if (a == "--upload-versions") {
      // New versions the edit folders take from members in a day.
      ec.Uploads.Versions = std::atoll(value().c_str());
    } else if (a == "--force-relay") {
      rc.ForceRelay = true;
    } else if (a == "--no-relay") {
      rc.NoRelay = true;
    } else if (a == "--any-interface") {
      rc.LoopbackOnly = false;
    } else if (a == "--status-file") {
      statusFile = value();
    } else if (a == "--debug") {
      debug = true;
    } else {
      return Usage(("unknown flag " + a).c_str());
    }
  }
  if (rc.Origin.empty() || rc.Room.empty() || rc.Name.empty() || rc.Key.empty() ||
      ec.StateDir.empty()) {
    return Usage("--origin, --room, --name, --key and --state are required");
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto log = base::Logger(
      std::make_shared<base::TextHandler>(2, debug ? base::Level::kDebug : base::Level::kInfo));
  ec.Logger = log;
  auto eng = engine::Engine::New(ec);
  if (!eng) {
    std::fprintf(stderr, "syncnode: %s\n", eng.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<engine::Engine> engine = *eng;
  auto room = room::Room::New(engine, log.With({{"room", "main"}}), rc);
  engine->Attach(room::Room::Runner(room));

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread waiter([&] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) {
      if (statusFile.empty()) continue;
      {
        std::ofstream out(statusFile + ".tmp", std::ios::trunc);
        out << engine->Status().Json() << "\n";
      }
      std::rename((statusFile + ".tmp").c_str(), statusFile.c_str());
    }
    ctx->Cancel();
  });
  std::printf("syncnode: running\n");
  std::fflush(stdout);
  (void)engine->Run(ctx);
  if (!ctx->Done()) {
    // The engine ended by itself; let the signal thread go.
    ctx->Cancel();
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  return 0;
}
