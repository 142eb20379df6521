#include "update/restart.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "update/trial.h"

extern char** environ;

namespace veltrane::update {
namespace {

// Starts exe as the leader of a new session, with no signal blocked (the caller may
// block some for its own signal thread). Its process id.
base::Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int err = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return base::FailErrno("start " + exe, err);
  return pid;
}

std::string ExitText(int status) {
  if (WIFEXITED(status))
    return "the new version ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("the new version ended by ") + strsignal(WTERMSIG(status));
  return "the new version ended";
}

}  // namespace

base::Status HandOver(const std::string& exe, const std::vector<std::string>& args,
                      std::chrono::milliseconds window, const FileOps& ops) {
  auto pid = Spawn(exe, args);
  base::Error why;
  if (pid) {
    why = base::Error(
        "the new version did not answer within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + " s");
    bool running = true;
    auto until = base::Clock::now() + window;
    while (base::Clock::now() < until) {
      if (!PendingTrial(exe)) return base::Ok();  // confirmed
      int status = 0;
      if (running && ::waitpid(*pid, &status, WNOHANG) == *pid) {
        running = false;
        // Status 0 is a program that found another holding the lock (a front started
        // one meanwhile): that one may still confirm.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          why = base::Error(ExitText(status));
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stopped before the trial is claimed, so that it cannot tidy the previous file
    // away in between.
    if (running) {
      ::kill(*pid, SIGKILL);
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } else {
    why = pid.error();
  }
  // When the trial was confirmed at the very last moment, GoBack leaves the new
  // executable in place and the caller starts it again.
  auto back = GoBack(exe, ops);
  if (!back) return base::Fail(why.Text() + "; going back failed: " + back.error().Text());
  return base::Fail(why);
}

}  // namespace veltrane::update
