// The polling source: a snapshot every interval, compared with the one before.
#include <algorithm>

#include "watch/snapshot.h"
#include "watch/watch.h"

namespace veltrane::watch {
namespace {

// Runs on the watcher's source thread only.
class PollSource : public Source {
 public:
  PollSource(std::string root, Snapshot first, base::Duration base)
      : root_(std::move(root)), last_(std::move(first)), base_(base) {}

  void Run(const base::Ctx& ctx, base::BoundedQueue<Batch>& in) override {
    base::Duration interval = base_;
    while (ctx->Sleep(interval)) {
      const auto start = base::Clock::now();
      auto snap = TakeSnapshot(root_, ctx);
      const auto took = base::Clock::now() - start;
      // A failed snapshot (root gone or unreadable) is retried after the same
      // interval, against the last good one.
      if (!snap) continue;
      auto paths = Changed(last_, *snap);
      last_ = std::move(*snap);
      if (!paths.empty() && !in.Push(ctx, Batch{std::move(paths), false})) return;
      // Spend at most about a tenth of the time walking.
      interval = std::max(base_, 10 * took);
    }
  }

  bool Polling() const override { return true; }

 private:
  const std::string root_;
  Snapshot last_;
  const base::Duration base_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watch(const base::Ctx& ctx, const std::string& root,
                                             const Options& opts) {
  auto first = TakeSnapshot(root, ctx);
  if (!first) return base::Fail(first.error().Wrap("watch"));
  return Watcher::Start(
      ctx, std::make_unique<PollSource>(root, std::move(*first), opts.PollInterval), opts);
}

#ifndef __linux__
base::Result<std::unique_ptr<Watcher>> WatchBest(const base::Ctx& ctx, const std::string& root,
                                                 const Options& opts) {
  return Watch(ctx, root, opts);
}
#endif

}  // namespace veltrane::watch
