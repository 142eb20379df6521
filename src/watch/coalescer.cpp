#include "watch/coalescer.h"

#include <set>
#include <string>

namespace veltrane::watch {

void Coalesce(const base::Ctx& ctx, base::BoundedQueue<Batch>& in, base::BoundedQueue<Batch>& out,
              base::Duration window) {
  for (;;) {
    auto first = in.Pop(ctx);
    if (!first) break;  // source finished (or ctx ended)
    std::set<std::string> paths(first->Paths.begin(), first->Paths.end());
    bool rescan = first->Rescan;
    const base::TimePoint until = base::Clock::now() + window;
    for (;;) {
      auto more = in.PopUntil(ctx, until);
      if (!more) break;  // window over, source closed, or ctx ended
      paths.insert(more->Paths.begin(), more->Paths.end());
      rescan = rescan || more->Rescan;
    }
    if (ctx->Done()) break;
    Batch batch{std::vector<std::string>(paths.begin(), paths.end()), rescan};
    if (!out.Push(ctx, std::move(batch))) break;
  }
  out.Close();
}

}  // namespace veltrane::watch
