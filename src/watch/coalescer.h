// Coalesce: gathers the raw batches of a watcher's source into the batches the
// engine sees.
//
// Runs on its own thread; the queues are thread-safe and shared with the source
// (writer of in) and the consumer (reader of out).
#pragma once

#include "base/context.h"
#include "base/queue.h"
#include "watch/batch.h"

namespace veltrane::watch {

// Waits for a batch on in, collects every further batch for window after it (the
// union of paths, the rescan flags OR-ed) and delivers one sorted Batch to out;
// repeats. Collecting stops early when in is closed. Leaves when in is closed and
// drained or ctx ends (a batch being collected is then dropped); out is closed on
// leaving.
void Coalesce(const base::Ctx& ctx, base::BoundedQueue<Batch>& in, base::BoundedQueue<Batch>& out,
              base::Duration window);

}  // namespace veltrane::watch
