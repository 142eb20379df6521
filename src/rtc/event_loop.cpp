#include "rtc/event_loop.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace veltrane::rtc {
namespace {

// GLib hands a posted function to the loop thread under its own locks, which
// ThreadSanitizer does not see; these tell it that the hand-off orders the two.
void ReleaseTo([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(p);
#endif
}
void AcquireFrom([[maybe_unused]] void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(p);
#endif
}

}  // namespace

struct EventLoop::Impl {
  GMainLoop* Loop = nullptr;
  std::thread Thread;
  std::thread::id ID;
};

EventLoop::EventLoop() : context_(g_main_context_new()), impl_(new Impl) {
  impl_->Loop = g_main_loop_new(context_, FALSE);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  impl_->Thread = std::thread([&, this] {
    g_main_context_push_thread_default(context_);
    {
      // Notified under the lock: the constructor may return, and its cv go, as soon
      // as it can take the lock after this.
      std::lock_guard lock(mu);
      impl_->ID = std::this_thread::get_id();
      started = true;
      cv.notify_all();
    }
    g_main_loop_run(impl_->Loop);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return started; });
  impl_->Thread.detach();
}

EventLoop& EventLoop::Get() {
  static EventLoop* loop = new EventLoop();
  return *loop;
}

bool EventLoop::OnLoopThread() const {
  return std::this_thread::get_id() == impl_->ID;
}

void EventLoop::Post(std::function<void()> fn) {
  // Always through a source, so that a post from the loop thread runs later, not inline.
  auto* heap = new std::function<void()>(std::move(fn));
  ReleaseTo(heap);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        AcquireFrom(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void EventLoop::Run(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace veltrane::rtc
