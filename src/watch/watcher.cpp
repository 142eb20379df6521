#include "watch/watcher.h"

#include "watch/coalescer.h"

namespace veltrane::watch {

Watcher::Watcher(const base::Ctx& ctx, std::unique_ptr<Source> source)
    : ctx_(base::Context::WithCancel(ctx)), source_(std::move(source)) {}

std::unique_ptr<Watcher> Watcher::Start(const base::Ctx& ctx, std::unique_ptr<Source> source,
                                        const Options& opts) {
  std::unique_ptr<Watcher> w(new Watcher(ctx, std::move(source)));
  Watcher* self = w.get();
  self->tasks_.Go([self] {
    self->source_->Run(self->ctx_, self->in_);
    self->in_.Close();
  });
  self->tasks_.Go(
      [self, window = opts.Coalesce] { Coalesce(self->ctx_, self->in_, self->out_, window); });
  return w;
}

Watcher::~Watcher() {
  ctx_->Cancel();
  tasks_.Wait();
}

}  // namespace veltrane::watch
