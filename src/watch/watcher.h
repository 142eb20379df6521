// Watcher: a running change watcher of one folder and the stream of its batches.
//
// A watcher owns two threads: its source (a poller or an inotify reader), which
// hands raw batches to a queue of 4, and the coalescer, which gathers them for a
// short window and hands them to the stream, a queue of 4. Both stop when the
// context given at start ends or the watcher is destroyed; the stream is then
// closed. Next, NextUntil and Closed may be called from any thread; the destructor
// cancels and joins the threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "watch/batch.h"

namespace veltrane::watch {

struct Options {
  // First and shortest interval between two polls; the poller stretches it to ten
  // times the duration of a walk.
  base::Duration PollInterval = std::chrono::seconds(2);
  // How long the coalescer collects after the first batch of a round.
  base::Duration Coalesce = std::chrono::milliseconds(150);
  // WatchBest polls even where a kernel notification interface exists.
  bool ForcePolling = false;
  // Receives notes on fallbacks and lost events; discards by default.
  base::Logger Log;
};

// The producer side of a watcher.
class Source {
 public:
  virtual ~Source() = default;
  // Hands raw batches to in (Push with ctx; leave when that fails) until ctx ends;
  // must return soon after ctx ends. The watcher closes in afterwards.
  virtual void Run(const base::Ctx& ctx, base::BoundedQueue<Batch>& in) = 0;
  // True for the polling source.
  virtual bool Polling() const = 0;
};

class Watcher {
 public:
  // Starts the source and the coalescer under a child of ctx.
  static std::unique_ptr<Watcher> Start(const base::Ctx& ctx, std::unique_ptr<Source> source,
                                        const Options& opts);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The next batch; nothing when the stream is closed and drained, or ctx ended.
  std::optional<Batch> Next(const base::Ctx& ctx) { return out_.Pop(ctx); }
  // As Next, but also gives up at until (tell the cases apart with Closed).
  std::optional<Batch> NextUntil(const base::Ctx& ctx, base::TimePoint until) {
    return out_.PopUntil(ctx, until);
  }
  // True once the stream is closed and every batch in it was taken.
  bool Closed() const { return out_.Closed() && out_.Size() == 0; }
  // True when the folder is polled (no kernel notifications).
  bool Polling() const { return source_->Polling(); }

 private:
  Watcher(const base::Ctx& ctx, std::unique_ptr<Source> source);

  static constexpr size_t kQueue = 4;
  base::Ctx ctx_;
  std::unique_ptr<Source> source_;
  base::BoundedQueue<Batch> in_{kQueue};
  base::BoundedQueue<Batch> out_{kQueue};
  base::TaskGroup tasks_;  // last: joined before the queues go
};

}  // namespace veltrane::watch
