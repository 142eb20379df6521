#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace veltrane::platform {
namespace {

// One owned descriptor; closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// A close-on-exec descriptor numbered above 2: dup2 onto 1 or 2 in the child would leave
// a descriptor that already has that number close-on-exec, and the child would lose it.
base::Result<OwnedFd> aboveStdio(int fd) {
  OwnedFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::FailErrno("fcntl", errno);
  return OwnedFd(moved);
}

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::FailErrno("pipe", errno);
  auto r = aboveStdio(fds[0]);
  auto w = aboveStdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Spawn settings owned for the length of one start; destroyed on every path out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Input from /dev/null, output and error into the pipes. The child starts with no
  // blocked signals and SIGPIPE at its default, whatever this process has set.
  int Prepare(int out_fd, int err_fd) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads both pipes until the child closes them; beyond the limit bytes are dropped.
base::Status drain(OwnedFd& out_fd, OwnedFd& err_fd, std::string& out, std::string& err) {
  char buf[16384];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::FailErrno("poll", errno);
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      OwnedFd& fd = i == 0 ? out_fd : err_fd;
      std::string& into = i == 0 ? out : err;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      size_t room = kMaxRunOutput - into.size();
      into.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  return base::Ok();
}

base::Result<int> waitFor(pid_t pid, const std::string& name) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return base::FailErrno("waitpid " + name, errno);
  }
  if (WIFSIGNALED(st)) {
    return base::Fail(name + ": ended by signal " + std::to_string(WTERMSIG(st)));
  }
  return WEXITSTATUS(st);
}

}  // namespace

base::Result<RunOutput> RunTool(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty())
    return base::Fail("no program to run", base::ErrorKind::kInvalid);
  const std::string& name = argv[0];
  auto out_pipe = makePipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = makePipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  if (int rc = setup.Prepare(out_pipe->write.get(), err_pipe->write.get()); rc != 0) {
    return base::FailErrno("spawn setup " + name, rc);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc =
          posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), environ);
      rc != 0) {
    return base::FailErrno(name, rc);
  }
  // Only the child may hold the write ends, or the reads below would never see the end.
  out_pipe->write.reset();
  err_pipe->write.reset();

  RunOutput result;
  auto drained = drain(out_pipe->read, err_pipe->read, result.Stdout, result.Stderr);
  // Reap the child even when reading failed, so no zombie is left behind.
  auto code = waitFor(pid, name);
  if (!drained) return std::unexpected(drained.error());
  if (!code) return std::unexpected(code.error());
  result.ExitCode = *code;
  return result;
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
