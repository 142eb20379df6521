#include "cmd/veltrane/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/datadir.h"
#include "app/network.h"
#include "app/runner.h"
#include "app/service_record.h"
#include "app/settings.h"
#include "base/file.h"
#include "base/queue.h"
#include "cmd/veltrane/reports.h"
#include "netcheck/addresses.h"
#include "platform/desktop.h"
#include "platform/install.h"
#include "update/manifest.h"
#include "update/policy.h"
#include "update/restart.h"
#include "update/trial.h"
#include "update/updater.h"

#ifndef VELTRANE_VERSION
#define VELTRANE_VERSION "0.0.0-dev"
#endif

extern char** environ;

// The version as the installer reads it from this file, without running it. It is
// the program's only copy of the version text (Version reads it here); as writable
// data it is never folded into copies elsewhere, so one place in the file holds it.
extern "C" {
[[gnu::used]] char veltraneVersionMark[] = VELTRANE_VERSION_MARK VELTRANE_VERSION;
}

namespace veltrane::cmd {

namespace {

constexpr off_t kLogRotateBytes = 5 * 1024 * 1024;
// How long a new version has after a restart to start and answer.
constexpr auto kAnswerWindow = std::chrono::seconds(60);

// Raises the soft limit of open files towards the hard one: the settings server alone
// may hold 512 connections from local programs, and the folders need theirs besides.
void RaiseFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(rl.rlim_max, 65536);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A quit request; only the first one counts.
struct QuitRequest {
  bool Restart = false;
};

}  // namespace

std::string Version() {
  return veltraneVersionMark + sizeof(VELTRANE_VERSION_MARK) - 1;
}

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

namespace {

// True when standard error is the stream that JOURNAL_STREAM ("device:inode") names;
// a child of a systemd unit may inherit the variable with another standard error.
bool StderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

// Tells why the background program does not run: on standard error, since a
// refusal before the log is open (or one the log does not keep) leaves no other
// trace. Answers status.
int Refuse(int status, const std::string& why) {
  std::fprintf(stderr, "veltrane: %s\n", why.c_str());
  return status;
}

}  // namespace

bool StartedBySystemd() {
  return EnvSet("INVOCATION_ID");
}

base::Logger OpenLog(const std::string& dir, bool toStderr) {
  std::string path = base::JoinPath(dir, "log.txt");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  auto level = EnvSet("VELTRANE_DEBUG") ? base::Level::kDebug : base::Level::kInfo;
  // While running, a log that a repeated message keeps growing rotates at twice the
  // size, so that one rotation at start and one while running never meet.
  std::shared_ptr<base::LogHandler> text =
      std::make_shared<base::TextHandler>(path, 2 * kLogRotateBytes, level);
  const bool journal = StderrIsJournal();
  if (journal || toStderr) {
    auto start = journal ? base::LineStart::kPriority : base::LineStart::kNoTime;
    auto err = std::make_shared<base::TextHandler>(STDERR_FILENO, level, false, start);
    text = std::make_shared<base::FanOutHandler>(
        std::vector<std::shared_ptr<base::LogHandler>>{std::move(text), std::move(err)});
  }
  return base::Logger(ReportingHandler(std::move(text), dir, "service", path));
}

namespace {

// Re-announces the record every 30 s while it is missing or names another process.
void KeepAnnounced(const base::Ctx& ctx, const std::string& dir, const app::ServiceInfo& info) {
  base::Signal never;
  while (!never.WaitUntil(ctx, base::Clock::now() + std::chrono::seconds(30))) {
    if (ctx->Done()) return;
    if (!app::ServiceNames(dir, info.PID)) (void)app::PublishService(dir, info);
  }
}

using QuitQueue = base::BoundedQueue<QuitRequest>;

// The self-updater of this program and what the settings page learns of it.
struct Updates {
  update::Availability Availability = update::Availability::kOn;
  std::shared_ptr<update::Updater> Updater;  // none when updates are off

  bool On() const { return Updater != nullptr; }

  // The text the page shows when updates are off.
  std::string OffText() const {
    return Availability == update::Availability::kPackage ? "這個版本由系統的套件管理員更新"
                                                          : "這個版本不會自動更新";
  }

  app::UpdateStatus Report() const {
    if (!On()) {
      // A package install says why in the error field, which the page shows.
      return app::UpdateStatus{
          0, "", "off", Availability == update::Availability::kPackage ? OffText() : std::string(),
          ""};
    }
    auto r = Updater->Status();
    return app::UpdateStatus{r.Checked, r.Latest, std::string(update::StateName(r.State)), r.Error,
                             r.Error.empty() ? std::string() : update::FailureText(r.Error)};
  }

  // api/update/check: the message of the outcome, or the failure.
  base::Result<std::string> Check(const base::Ctx& ctx) const {
    if (!On()) return base::Fail(OffText());
    auto installed = Updater->Check(ctx);
    // The detail stays in the state's update line, apart from the sentence.
    if (!installed) {
      return base::Fail("檢查更新失敗：" + update::FailureText(installed.error().Text()));
    }
    if (*installed) return std::string("已下載新版本，正在重新啟動");
    return "已是最新版本（" + Version() + "）";
  }
};

// The updater for exe, when this program updates itself. The origin is read from
// the Runner's configuration at every check; a new version in place restarts the
// program through the quit queue.
Updates MakeUpdates(const std::string& exe, std::shared_ptr<std::weak_ptr<app::Runner>> runner,
                    std::shared_ptr<platform::Installer> installer, base::Logger log,
                    std::shared_ptr<QuitQueue> quit) {
  Updates u;
  const bool testMode = EnvSet("VELTRANE_UPDATE_TEST");
  u.Availability = update::UpdatesFor(Version(), !app::Profile().empty(), testMode, exe,
                                      platform::InstallPlaces{}.PackageDirs);
  if (u.Availability != update::Availability::kOn) return u;
  update::Updater::Options o;
  o.Origin = [runner] {
    auto r = runner->lock();
    return r ? r->Current().Origin : std::string();
  };
  o.Exe = exe;
  o.Current = Version();
  o.Installed = [exe, installer, log, quit](const std::string& version) {
    installer->AfterUpdate(exe);
    log.Info("a new version is in place; restarting", {{"version", version}});
    quit->Offer(QuitRequest{true});
  };
  o.PublicKey = update::PublisherKey(testMode);
  u.Updater = std::make_shared<update::Updater>(std::move(o));
  return u;
}

// Starts exe again in place of this program. After an update the new executable
// starts beside this one and has kAnswerWindow to answer; when it does not, the
// previous executable is put back and started instead. Returns only when the new
// version answered (the caller ends) or nothing could be started.
void RestartInto(const std::string& exe, bool logStderr, const base::Logger& log) {
  std::vector<std::string> args = {"--service"};
  if (logStderr) args.emplace_back("--log-stderr");
  if (update::PendingTrial(exe)) {
    auto handed = update::HandOver(exe, args, kAnswerWindow);
    if (handed) {
      log.Info("the new version answers");
      return;
    }
    log.Error("the new version did not start", {{"err", handed.error()}});
  }
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  log.Error("the new version did not start", {{"err", base::Error::FromErrno("exec", errno)}});
}

}  // namespace

int RunService(const std::string& dir, const std::string& exe, bool logStderr) {
  // SIGTERM, SIGINT and SIGHUP become quit requests; block them before any thread
  // starts so that only the waiting thread below receives them. SIGHUP ends the
  // program as SIGTERM does: it has no terminal, and its log needs no reopening.
  sigset_t quitSignals;
  sigemptyset(&quitSignals);
  sigaddset(&quitSignals, SIGTERM);
  sigaddset(&quitSignals, SIGINT);
  sigaddset(&quitSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quitSignals, nullptr);

  if (auto st = app::MakeDataDir(dir); !st) {
    return Refuse(kExitFailed, "無法使用資料夾 " + dir + "：" + st.error().Text());
  }
  RaiseFileLimit();
  auto release = LockFile(base::JoinPath(dir, "service.lock"));
  if (!release) {
    // Another background program runs: it owns the log, so this one writes nothing there.
    if (release.error().Sys() == EWOULDBLOCK) {
      return Refuse(kExitAlreadyRuns, "Veltrane 的背景程式已經在執行（" + dir + "）");
    }
    return Refuse(kExitFailed, "無法鎖定 " + dir + "/service.lock：" + release.error().Text());
  }
  update::Tidy(exe);

  base::Logger log = OpenLog(dir, logStderr);
  // A start through systemd is the user asking for the program, as opening it is;
  // the marker holds back only the starts nobody asked for.
  if (app::Stopped(dir) && StartedBySystemd()) {
    app::ClearStopped(dir);
  } else if (app::Stopped(dir)) {
    log.Info("not starting: Veltrane was ended");
    (*release)();
    return Refuse(kExitEnded,
                  "Veltrane 已被結束（資料夾裡有 stopped 標記），所以不在背景自行啟動；"
                  "開啟 Veltrane 即可再啟動");
  }
  log.Info("the background program starts",
           {{"version", Version()}, {"pid", static_cast<long>(::getpid())}, {"system", System()}});
  CrashForTest();

  auto quit = std::make_shared<QuitQueue>(1);
  std::shared_ptr<platform::Installer> installer =
      platform::SystemInstaller(platform::PlacesFromEnvironment(app::Profile(), Version()));
  auto runnerRef = std::make_shared<std::weak_ptr<app::Runner>>();
  Updates updates = MakeUpdates(exe, runnerRef, installer, log, quit);

  const bool loopback = EnvSet("VELTRANE_LOOPBACK_ONLY");
  app::Runner::Options opts;
  opts.Version = Version();
  opts.LoopbackOnly = loopback;
  opts.Check = [loopback, log](const base::Ctx& ctx, const std::string& origin, bool full) {
    return app::CheckNetworkOnce(ctx, origin, full, loopback, log);
  };
  opts.Addresses = [] { return netcheck::Addresses(); };
  opts.BackgroundInstalled = [installer] { return installer->StartupInstalled(); };
  opts.ErrorReports = ErrorReportsSwitch(dir);
  opts.Updates = [updates] { return updates.Report(); };
  auto runner = app::Runner::New(dir, log, std::move(opts));
  if (!runner) {
    log.Error("the settings cannot be read", {{"err", runner.error()}});
    (*release)();
    return Refuse(kExitFailed, "無法讀取設定 " + dir + "/config.json：" + runner.error().Text());
  }
  *runnerRef = *runner;

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread([quitSignals, quit] {
    int sig = 0;
    if (sigwait(&quitSignals, &sig) == 0) quit->Offer(QuitRequest{false});
  }).detach();

  std::shared_ptr<platform::Desktop> desktop = platform::SystemDesktop(log);
  app::Desktop hooks;
  hooks.PickFolder = [desktop](const std::string& prompt) { return desktop->PickFolder(prompt); };
  hooks.PickFiles = [desktop](const std::string& prompt, const std::string& start) {
    return desktop->PickFiles(prompt, start);
  };
  hooks.Open = [desktop](const std::string& path) { (void)desktop->OpenPath(path); };
  auto settings = std::make_unique<app::Settings>(*runner, hooks);
  settings->OnQuit = [quit] { quit->Offer(QuitRequest{false}); };
  settings->CheckUpdate = [updates, ctx] { return updates.Check(ctx); };
  if (auto st = settings->Start(); !st) {
    log.Error("the settings actions cannot start", {{"err", st.error()}});
    ctx->Cancel();
    (*release)();
    return Refuse(kExitFailed, "設定頁無法啟動：" + st.error().Text());
  }
  // Announced before the folders' indexes open (seconds for a million files): the
  // page answers meanwhile, and actions wait for the start.
  app::ServiceInfo info{settings->URL(), static_cast<int64_t>(::getpid()), Version()};
  if (auto st = app::PublishService(dir, info); !st) {
    log.Error("the background program cannot announce itself", {{"err", st.error()}});
  }
  (*runner)->Start();
  // Started and answering: a swap that brought this version in is done.
  if (update::ConfirmTrial(exe, Version())) {
    log.Info("the update is complete; the previous version is removed", {{"version", Version()}});
  }
  std::thread announcer([ctx, dir, info] { KeepAnnounced(ctx, dir, info); });
  std::thread checker;
  if (updates.On()) {
    checker = std::thread([ctx, u = updates.Updater] { u->Run(ctx, std::chrono::hours(1)); });
  }

  auto request = quit->Pop(base::Context::Background());
  bool restart = request && request->Restart;
  ctx->Cancel();
  announcer.join();
  if (checker.joinable()) checker.join();
  app::WithdrawService(dir);
  settings->Stop();
  (*runner)->Stop();
  settings.reset();
  runner->reset();
  (*release)();
  log.Info("the background program ends", {{"restart", restart}});
  if (restart) RestartInto(exe, logStderr, log);
  return 0;
}

base::Status StartDetached(const std::string& exe, const std::vector<std::string>& args) {
  // Made before the fork: the child of a process with threads may only make system calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; e++) {
    std::string_view kv(*e);
    if (kv.starts_with("INVOCATION_ID=") || kv.starts_with("JOURNAL_STREAM=")) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return base::FailErrno("start " + exe, errno);
  if (pid == 0) {
    // A child of its own session that the front never waits for: the grandchild is
    // re-parented, so it neither dies with the front nor lingers as a zombie.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return base::Ok();
}

base::Result<app::Remote> ConnectOrStart(const std::string& dir, const std::string& exe,
                                         std::chrono::milliseconds longest) {
  if (auto r = app::Connect(dir)) return r;
  if (auto st = StartDetached(exe, {"--service"}); !st) return base::Fail(st.error());
  auto until = std::chrono::steady_clock::now() + longest;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto r = app::Connect(dir)) return r;
  }
  return base::Fail("沒有回應");
}

void StopService(const std::string& dir) {
  auto r = app::Connect(dir);
  if (!r) return;
  r->Quit();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(static_cast<pid_t>(r->Info().PID), 0) != 0 && errno == ESRCH) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace veltrane::cmd
