// EventLoop: the one thread of the process that runs the GLib main context in
// which every ICE agent lives. Code posted here must be short and never block:
// it is the heartbeat of every connection. Thread-safe.
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;

namespace veltrane::rtc {

class EventLoop {
 public:
  // The process-wide loop, started on first use.
  static EventLoop& Get();
  GMainContext* Context() const { return context_; }
  bool OnLoopThread() const;
  // Runs fn on the loop thread soon; never waits.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (inline when already there).
  void Run(const std::function<void()>& fn);

 private:
  EventLoop();
  ~EventLoop() = delete;  // lives as long as the process
  GMainContext* context_;
  struct Impl;
  Impl* impl_;
};

}  // namespace veltrane::rtc
