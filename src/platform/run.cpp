#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd.h"

extern char** environ;

namespace veltrane::platform {
namespace {

using Clock = std::chrono::steady_clock;

using base::Fd;

// A close-on-exec descriptor numbered above 2, so that the child's dup2 onto 0, 1 or 2
// never lands on it (a descriptor dup2'd onto itself stays close-on-exec).
base::Result<Fd> AboveStdio(int fd) {
  Fd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::FailErrno("fcntl", errno);
  return Fd(moved);
}

// Our end and the child's end of one stream. Input goes over a socket pair rather than
// a pipe so that it can be sent with MSG_NOSIGNAL: a tool that exits without reading
// must not raise SIGPIPE in this process.
struct Channel {
  Fd Ours;
  Fd Theirs;
};

base::Result<Channel> MakeChannel(bool input) {
  int fds[2];
  int rc =
      input ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC);
  if (rc != 0) return base::FailErrno(input ? "socketpair" : "pipe", errno);
  auto first = AboveStdio(fds[0]);
  auto second = AboveStdio(fds[1]);
  if (!first) return base::Fail(first.error());
  if (!second) return base::Fail(second.error());
  // A pipe reads at [0], which is ours; of a socket pair either end would do.
  return Channel{std::move(*first), std::move(*second)};
}

class Spawn {
 public:
  Spawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Standard streams from the given descriptors; a new process group; no blocked
  // signals and SIGPIPE at its default, whatever this process has set.
  int Prepare(int inFd, int outFd, int errFd) {
    int rc = posix_spawn_file_actions_adddup2(&actions_, inFd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, errFd, 2);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The streams of one running tool, served until the tool closes its output streams or
// the deadline passes.
struct Streams {
  Fd In, Out, Err;
  std::string_view Input;
};

// Whether the streams ended before the deadline.
base::Result<bool> Serve(Streams& s, RunOutput& result, Clock::time_point deadline) {
  char buf[16384];
  while (s.Out.Get() >= 0 || s.Err.Get() >= 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {{s.Out.Get(), POLLIN, 0},
                     {s.Err.Get(), POLLIN, 0},
                     {s.Input.empty() ? -1 : s.In.Get(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("poll", errno);
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::send(s.In.Get(), s.Input.data(), s.Input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) s.Input.remove_prefix(static_cast<size_t>(n));
      // All sent, or the tool stopped reading: it sees the end of its input.
      if (s.Input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        s.Input = {};
        s.In.Reset();
      }
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? s.Out : s.Err;
      std::string& into = i == 0 ? result.Stdout : result.Stderr;
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fd.Reset();
        continue;
      }
      into.append(buf, std::min(kMaxRunOutput - into.size(), static_cast<size_t>(n)));
    }
  }
  return true;
}

// The exit status once the tool ends; nullopt when the deadline passed first.
base::Result<std::optional<int>> Reap(pid_t pid, const std::string& name,
                                      Clock::time_point deadline) {
  for (;;) {
    int st = 0;
    pid_t got = ::waitpid(pid, &st, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::FailErrno("waitpid " + name, errno);
    if (got == pid) {
      if (WIFSIGNALED(st)) {
        return base::Fail(name + ": ended by signal " + std::to_string(WTERMSIG(st)));
      }
      return WEXITSTATUS(st);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<RunOutput> RunToolWithInput(const std::vector<std::string>& argv,
                                         std::string_view input,
                                         std::chrono::milliseconds timeout) {
  if (argv.empty() || argv[0].empty())
    return base::Fail("no program to run", base::ErrorKind::kInvalid);
  const std::string& name = argv[0];
  auto in = MakeChannel(true);
  if (!in) return base::Fail(in.error());
  auto out = MakeChannel(false);
  if (!out) return base::Fail(out.error());
  auto err = MakeChannel(false);
  if (!err) return base::Fail(err.error());
  Spawn spawn;
  if (int rc = spawn.Prepare(in->Theirs.Get(), out->Theirs.Get(), err->Theirs.Get()); rc != 0) {
    return base::FailErrno("spawn setup " + name, rc);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  if (int rc =
          posix_spawnp(&pid, name.c_str(), spawn.Actions(), spawn.Attr(), args.data(), environ);
      rc != 0) {
    return base::FailErrno(name, rc);
  }
  // Only the child may hold its ends, or the reads below would never see the end.
  in->Theirs.Reset();
  out->Theirs.Reset();
  err->Theirs.Reset();

  RunOutput result;
  Streams streams{std::move(in->Ours), std::move(out->Ours), std::move(err->Ours), input};
  if (input.empty()) streams.In.Reset();
  auto ended = Serve(streams, result, deadline);
  std::optional<int> code;
  if (ended && *ended) {
    auto reaped = Reap(pid, name, deadline);
    if (!reaped) return base::Fail(reaped.error());
    code = *reaped;
  }
  if (!code) {
    KillGroup(pid);
    if (!ended) return base::Fail(ended.error());
    return base::Fail(name + ": no answer within " + std::to_string(timeout.count()) + " ms",
                      base::ErrorKind::kDeadline);
  }
  result.ExitCode = *code;
  return result;
}

base::Result<RunOutput> RunTool(const std::vector<std::string>& argv) {
  // A dialog waits for its user: no limit worth the name.
  return RunToolWithInput(argv, "", std::chrono::hours(24 * 365));
}

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // With no PATH at all, look where posix_spawnp looks then.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory, as the shell reads it.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace veltrane::platform
