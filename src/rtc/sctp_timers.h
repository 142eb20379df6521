// SctpTimers: drives the SCTP stack's timers from the event loop, in place of the
// stack's own timer thread, which woke up 100 times a second from the first
// connection on, idle or not, and for good.
//
// Each round tells the stack how many milliseconds have passed; it then runs every
// timer that is due (a timer is never lost when rounds come late, only delayed).
// Rounds come every 10 ms while data moves (sent or received in the last 250 ms,
// or still unacknowledged or queued: delayed SACKs and retransmissions keep their
// times) and every second otherwise, where only the heartbeat (every 30 s) and
// its answer's wait are due; they stop a second after the last association has
// gone, and start again with the next.
//
// The stack runs its timers on the calling thread and calls our output and
// socket upcalls from there: rounds run on the loop thread, as Input does, with
// no lock of ours held; after each round, Settle is called there to do what the
// upcalls asked for. Thread-safe; mu_ is taken last (only GLib's lock inside it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// GLib's own name, declared here so that its header stays in the .cpp.
// NOLINTNEXTLINE(readability-identifier-naming)
typedef struct _GSource GSource;

namespace veltrane::rtc {

class SctpTimers {
 public:
  struct Hooks {
    std::function<void()> Settle;  // after each round: the work its upcalls asked for
    std::function<bool()> Moving;  // true while any association has data queued or in flight
  };
  // Both hooks run on the loop thread, with no lock of this held.
  explicit SctpTimers(Hooks hooks);
  SctpTimers(const SctpTimers&) = delete;
  SctpTimers& operator=(const SctpTimers&) = delete;

  // A transport came or went: rounds run while any exists.
  void Attach();
  void Detach();
  // Data was sent or received: short rounds for a while. Cheap; any thread.
  void Busy();

  // Rounds run so far (for tests).
  uint64_t Rounds() const { return rounds_.load(std::memory_order_relaxed); }

 private:
  void round();  // loop thread
  void armIn(int64_t ms);
  static int64_t nowMs();

  Hooks hooks_;
  GSource* source_ = nullptr;
  std::atomic<int64_t> lastBusyMs_{0};
  std::atomic<bool> fast_{false};
  std::atomic<uint64_t> rounds_{0};

  std::mutex mu_;         // the three below, and arming the source
  int attached_ = 0;      // live transports
  int64_t goneAtMs_ = 0;  // when the last one went
  bool running_ = false;  // rounds are armed

  int64_t lastRoundUs_ = 0;  // loop thread only
  int64_t carryUs_ = 0;      // loop thread only: what the last round did not hand on
};

}  // namespace veltrane::rtc
