#include "watch/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "watch/watch.h"

namespace veltrane::watch {
namespace {

constexpr int kGatherMs = 5;  // how long a burst of events may gather before a read

// An eventfd that wakes the reader's poll(). Shared with the context's cancel
// callback, which may still be running while the watcher goes away.
class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Reads the inotify descriptor on the watcher's source thread, the only thread
// that touches the tree.
class InotifySource : public Source {
 public:
  InotifySource(int fd, std::unique_ptr<InotifyTree> tree, std::shared_ptr<Waker> waker,
                const Options& opts)
      : fd_(fd), tree_(std::move(tree)), waker_(std::move(waker)), opts_(opts) {}
  ~InotifySource() override { close(fd_); }

  void Run(const base::Ctx& ctx, base::BoundedQueue<Batch>& in) override {
    auto reg = ctx->OnCancel([w = waker_] { w->Wake(); });
    const int retryMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(opts_.PollInterval).count());
    std::vector<char> buf(64 * 1024);  // room for many events per read
    while (!ctx->Done()) {
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {waker_->Fd(), POLLIN, 0}};
      // While the root is lost, look for it again at the polling interval.
      const int n = poll(fds, 2, tree_->RootLost() ? retryMs : -1);
      if (n < 0) {
        if (errno != EINTR && !ctx->Sleep(opts_.PollInterval)) break;
        continue;
      }
      if (fds[1].revents != 0) break;  // cancelled
      if (n == 0) {
        tree_->Retry();
      } else if (fds[0].revents != 0) {
        // While many files change, their events come a few at a time: a short wait
        // lets a burst gather, so the thread wakes once for it instead of per file
        // (the coalescing window that follows is far longer).
        struct pollfd cancel = {waker_->Fd(), POLLIN, 0};
        if (poll(&cancel, 1, kGatherMs) > 0) break;
        const ssize_t got = read(fd_, buf.data(), buf.size());
        if (got == 0) break;  // the descriptor is finished (never for a real inotify)
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          opts_.Log.Warn("reading change events failed",
                         {{"err", base::Error::FromErrno("read", errno)}});
          break;
        }
        for (const auto& ev : ParseInotifyEvents(buf.data(), static_cast<size_t>(got)))
          tree_->Handle(ev);
      }
      Batch batch = tree_->Take();
      if (batch.Rescan) opts_.Log.Debug("change events lost; asking for a full scan");
      if ((!batch.Paths.empty() || batch.Rescan) && !in.Push(ctx, std::move(batch))) break;
    }
  }

  bool Polling() const override { return false; }

 private:
  const int fd_;
  std::unique_ptr<InotifyTree> tree_;
  std::shared_ptr<Waker> waker_;
  const Options opts_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> WatchInotify(const base::Ctx& ctx, const std::string& root,
                                                    const Options& opts, InotifyCalls calls) {
  if (opts.ForcePolling) return Watch(ctx, root, opts);
  const int fd = calls.Init();
  if (fd < 0) {
    opts.Log.Info("kernel change events unavailable; polling instead",
                  {{"path", root}, {"err", base::Error::FromErrno("inotify", errno)}});
    return Watch(ctx, root, opts);
  }
  auto waker = std::make_shared<Waker>();
  auto tree = std::make_unique<InotifyTree>(std::move(calls), fd, root);
  base::Status started = waker->Fd() >= 0 ? tree->Start() : base::FailErrno("eventfd", errno);
  if (!started) {
    close(fd);  // drops every watch added so far
    opts.Log.Info("kernel change events unavailable; polling instead",
                  {{"path", root}, {"err", started.error()}});
    return Watch(ctx, root, opts);
  }
  return Watcher::Start(
      ctx, std::make_unique<InotifySource>(fd, std::move(tree), std::move(waker), opts), opts);
}

base::Result<std::unique_ptr<Watcher>> WatchBest(const base::Ctx& ctx, const std::string& root,
                                                 const Options& opts) {
  return WatchInotify(ctx, root, opts, SystemInotifyCalls());
}

}  // namespace veltrane::watch
