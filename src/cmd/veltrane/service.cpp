#include "cmd/veltrane/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/config.h"
#include "app/datadir.h"
#include "app/service_record.h"
#include "base/file.h"
#include "base/queue.h"

#ifndef VELTRANE_VERSION
#define VELTRANE_VERSION "0.0.0-dev"
#endif

namespace veltrane::cmd {

namespace {

constexpr off_t kLogRotateBytes = 5 * 1024 * 1024;

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A quit request; only the first one counts.
struct QuitRequest {
  bool restart = false;
};

}  // namespace

std::string Version() { return VELTRANE_VERSION; }

std::string System() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

base::Result<std::function<void()>> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open " + path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return base::FailErrno("lock " + path, err);
  }
  auto released = std::make_shared<bool>(false);
  return std::function<void()>([fd, released] {
    if (*released) return;
    *released = true;
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

base::Logger OpenLog(const std::string& dir) {
  std::string path = base::JoinPath(dir, "log.txt");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto level = EnvSet("VELTRANE_DEBUG") ? base::Level::kDebug : base::Level::kInfo;
  return base::Logger(std::make_shared<base::TextHandler>(fd, level, /*owns_fd=*/true));
}

int RunService(const std::string& dir, const std::string& exe) {
  (void)exe;  // the restart into a new version uses it once the updater lands
  // SIGTERM and SIGINT become quit requests; block them before any thread starts
  // so that only the waiting thread below receives them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  if (auto st = app::MakeDataDir(dir); !st) return 1;
  auto release = LockFile(base::JoinPath(dir, "service.lock"));
  if (!release) return 0;  // another background program runs: end without a word

  base::Logger log = OpenLog(dir);
  if (app::Stopped(dir)) {
    log.Info("not starting: Veltrane was ended");
    (*release)();
    return 0;
  }
  log.Info("the background program starts",
           {{"version", Version()}, {"pid", static_cast<long>(::getpid())}, {"system", System()}});

  auto config = app::LoadConfig(dir);
  if (!config) {
    log.Error("the settings cannot be read", {{"err", config.error()}});
    (*release)();
    return 0;
  }

  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto quit = std::make_shared<base::BoundedQueue<QuitRequest>>(1);
  std::thread([quit_signals, quit] {
    int sig = 0;
    if (sigwait(&quit_signals, &sig) == 0) quit->Offer(QuitRequest{false});
  }).detach();

  auto request = quit->Pop(base::Context::Background());
  bool restart = request && request->restart;
  ctx->Cancel();
  (*release)();
  log.Info("the background program ends", {{"restart", restart}});
  return 0;
}

}  // namespace veltrane::cmd
