#include "rtc/sctp_timers.h"

#include <glib.h>
#include <usrsctp.h>

#include <algorithm>

#include "rtc/event_loop.h"
#include "rtc/outbox.h"

namespace veltrane::rtc {

namespace {

// While data moves, rounds come as often as the stack's own thread made them: a
// delayed SACK (20 ms here) and a retransmission (200 ms at the least) keep their
// times. Idle, only the heartbeat (every 30 s) and the wait for its answer (an
// RTO) are due: each try at most a second late, the stack gives up on a silent
// peer (after ten unanswered tries, over a minute) a few seconds later, long
// after ICE has given the connection up (50 s).
constexpr int64_t kFastMs = 10, kSlowMs = 1000;
// How long short rounds go on after the last packet in or out other than
// heartbeats: a delayed SACK for what came in is due well within it.
constexpr int64_t kBusyWindowMs = 250;
// Rounds after the last association has gone: the stack frees its records on
// timers of 10 to 20 ms.
constexpr int64_t kLingerMs = 1000;
// A round never hands on more than this: after the rounds stopped for a long
// time the stack's tick count must not leap far enough to wrap.
constexpr int64_t kMaxStepMs = 60000;

gboolean DispatchReady(GSource*, GSourceFunc fn, gpointer data) {
  return fn(data);
}
GSourceFuncs kReadyTimeFuncs = {nullptr, nullptr, DispatchReady, nullptr, nullptr, nullptr};

}  // namespace

SctpTimers::SctpTimers(Hooks hooks) : hooks_(std::move(hooks)) {
  lastRoundUs_ = g_get_monotonic_time();
  source_ = g_source_new(&kReadyTimeFuncs, sizeof(GSource));
  g_source_set_callback(
      source_,
      [](gpointer p) -> gboolean {
        static_cast<SctpTimers*>(p)->round();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_set_ready_time(source_, -1);
  g_source_attach(source_, EventLoop::Get().Context());
}

int64_t SctpTimers::nowMs() {
  return g_get_monotonic_time() / 1000;
}

void SctpTimers::armIn(int64_t ms) {
  g_source_set_ready_time(source_, g_get_monotonic_time() + ms * 1000);
}

void SctpTimers::Attach() {
  std::lock_guard lock(mu_);
  attached_++;
  if (!running_) {
    running_ = true;
    armIn(kFastMs);
  }
}

void SctpTimers::Detach() {
  std::lock_guard lock(mu_);
  if (--attached_ == 0) goneAtMs_ = nowMs();
}

void SctpTimers::Busy() {
  // Called for every send and every run of packets in: while data flows it only
  // reads the two shared words, so the sending threads and the loop thread do
  // not take the cache line from each other.
  const int64_t now = nowMs();
  if (lastBusyMs_.load() != now) lastBusyMs_.store(now);
  if (fast_.load() || fast_.exchange(true)) return;
  // The rounds were slow: the next one within a short round from now.
  std::lock_guard lock(mu_);
  if (!running_) return;
  const int64_t due = g_get_monotonic_time() + kFastMs * 1000;
  const int64_t ready = g_source_get_ready_time(source_);
  if (ready < 0 || ready > due) g_source_set_ready_time(source_, due);
}

void SctpTimers::round() {
  const int64_t nowUs = g_get_monotonic_time();
  const int64_t elapsedUs = nowUs - lastRoundUs_ + carryUs_;
  lastRoundUs_ = nowUs;
  const int64_t ms = std::min(elapsedUs / 1000, kMaxStepMs);
  carryUs_ = elapsedUs / 1000 > kMaxStepMs ? 0 : elapsedUs % 1000;
  {
    // Packets the timers send (retransmissions, SACKs, heartbeats) leave together.
    OutputBatch batch;
    usrsctp_handle_timers(static_cast<uint32_t>(ms));
    rounds_.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.Settle) hooks_.Settle();
  }
  const int64_t now = nowUs / 1000;
  bool recent = now - lastBusyMs_.load() < kBusyWindowMs;
  // Asked only once the window has passed: it calls into the stack for each association.
  const bool moving = !recent && hooks_.Moving && hooks_.Moving();
  std::lock_guard lock(mu_);
  if (attached_ == 0 && now - goneAtMs_ >= kLingerMs) {
    running_ = false;
    fast_ = false;
    g_source_set_ready_time(source_, -1);
    return;
  }
  if (recent || moving) {
    fast_ = true;
    armIn(kFastMs);
    return;
  }
  // Going slow. Busy marks the time before it looks at fast_, and arms under mu_:
  // a mark made after the look above is seen here or arms the short round itself.
  fast_ = false;
  recent = now - lastBusyMs_.load() < kBusyWindowMs;
  fast_ = recent;
  armIn(recent ? kFastMs : kSlowMs);
}

}  // namespace veltrane::rtc
