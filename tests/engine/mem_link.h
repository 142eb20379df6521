// In-memory links between engines in one process: a Peer pair per link whose
// control and bulk channels deliver to the other engine's Handler, in order, on
// threads of their own. The bulk channel holds a sender back while more than
// 4 MiB is queued, as a real data channel does. A tap on each side lets a test
// see, change or drop what an engine sends. Used by the engine tests and the
// in-memory sync benchmark (no test framework here).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/serial.h"
#include "room/peer.h"

namespace veltrane::engine::testing {

// Writes size bytes of seeded pseudo-random content to path; false on a write error.
inline bool WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  return std::fclose(f) == 0;
}

// The "t" of a control message ("" when it has none).
inline std::string TypeOf(std::string_view msg) {
  auto j = base::ParseJson(msg);
  if (!j || !j->is_object() || !j->contains("t") || !(*j)["t"].is_string()) return "";
  return (*j)["t"].get<std::string>();
}

enum class Channel { kControl, kBulkText, kBulkBinary };

// Sees every message one side sends before it leaves; may change it, or answer
// false to drop it. Runs on the sending thread.
using Tap = std::function<bool(Channel, std::string& msg)>;

// One direction of an in-memory link: what one engine sees of the other member.
class MemPeer : public room::Peer {
 public:
  static constexpr size_t kBulkWindow = 4 << 20;

  MemPeer(std::string id, base::Serial* control, base::Serial* bulk)
      : id_(std::move(id)), control_(control), bulk_(bulk) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return "member-" + id_; }
  bool HasCap(std::string_view cap) const override { return cap == "files" || cap == "sync/1"; }
  bool Relayed() const override { return relayed_.load(); }

  base::Status SendControl(std::string_view json) override {
    std::string msg(json);
    if (!tapped(Channel::kControl, msg)) return base::Ok();
    auto [target, back] = ends();
    if (!*Open || !target || !back) return base::Fail("room: control channel not open");
    control_->Post([open = Open, target, back, msg = std::move(msg)] {
      if (*open) target->OnControl(back, TypeOf(msg), msg);
    });
    return base::Ok();
  }
  base::Status SendBulk(const base::Ctx& ctx, std::string_view bytes) override {
    return sendBulk(ctx, false, bytes);
  }
  base::Status SendBulkText(const base::Ctx& ctx, std::string_view text) override {
    return sendBulk(ctx, true, text);
  }

  void SetRelayed(bool on) { relayed_ = on; }
  void SetTap(Tap tap) {
    std::lock_guard lock(tapMu_);
    tap_ = std::move(tap);
  }

  std::shared_ptr<std::atomic<bool>> Open = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<room::Handler> Target;  // the engine on the other side
  std::weak_ptr<room::Peer> Back;       // how the other side sees this one

 private:
  struct Window {
    std::mutex Mu;
    std::condition_variable Cv;
    size_t Queued = 0;
  };

  std::pair<std::shared_ptr<room::Handler>, std::shared_ptr<room::Peer>> ends() const {
    return {Target.lock(), Back.lock()};
  }
  bool tapped(Channel ch, std::string& msg) {
    std::lock_guard lock(tapMu_);
    return !tap_ || tap_(ch, msg);
  }

  base::Status sendBulk(const base::Ctx& ctx, bool text, std::string_view bytes) {
    std::string msg(bytes);
    if (!tapped(text ? Channel::kBulkText : Channel::kBulkBinary, msg)) return base::Ok();
    auto [target, back] = ends();
    if (!*Open || !target || !back) return base::Fail("room: bulk channel not open");
    {
      std::unique_lock lock(window_->Mu);
      while (window_->Queued > kBulkWindow) {
        if (ctx->Done()) return base::Fail(ctx->Err());
        if (!*Open) return base::Fail("room: bulk channel not open");
        window_->Cv.wait_for(lock, std::chrono::milliseconds(20));
      }
      window_->Queued += msg.size();
    }
    size_t n = msg.size();
    bulk_->Post([open = Open, w = window_, target, back, text, n, msg = std::move(msg)] {
      if (*open) target->OnBulk(back, text, msg);
      std::lock_guard lock(w->Mu);
      w->Queued -= n;
      w->Cv.notify_all();
    });
    return base::Ok();
  }

  std::string id_;
  base::Serial* control_;
  base::Serial* bulk_;
  std::atomic<bool> relayed_{false};
  std::shared_ptr<Window> window_ = std::make_shared<Window>();
  std::mutex tapMu_;
  Tap tap_;
};

// Two engines linked both ways; a sees b as member b_id, b sees a as a_id.
// Destroy the link before the engines.
class Link {
 public:
  Link(const std::shared_ptr<room::Handler>& a, const std::shared_ptr<room::Handler>& b,
       std::string aID = "a", std::string bID = "b") {
    aSeesB_ = std::make_shared<MemPeer>(bID, &ctlB_, &bulkB_);
    bSeesA_ = std::make_shared<MemPeer>(aID, &ctlA_, &bulkA_);
    aSeesB_->Target = b;
    aSeesB_->Back = bSeesA_;
    bSeesA_->Target = a;
    bSeesA_->Back = aSeesB_;
    // As in a room, each side learns of the other before any message from it:
    // both ready calls are queued first and wait until both are queued.
    std::promise<void> queued;
    auto go = queued.get_future().share();
    ctlA_.Post([a, p = aSeesB_, go] {
      go.wait();
      a->OnPeerReady(p);
    });
    ctlB_.Post([b, p = bSeesA_, go] {
      go.wait();
      b->OnPeerReady(p);
    });
    queued.set_value();
  }
  ~Link() {
    *aSeesB_->Open = false;
    *bSeesA_->Open = false;
    ctlA_.Stop();
    ctlB_.Stop();
    bulkA_.Stop();
    bulkB_.Stop();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // How a sees b (its sends go to b), and how b sees a.
  MemPeer& ASeesB() { return *aSeesB_; }
  MemPeer& BSeesA() { return *bSeesA_; }

 private:
  base::Serial ctlA_, bulkA_;  // deliver to engine a
  base::Serial ctlB_, bulkB_;
  std::shared_ptr<MemPeer> aSeesB_;
  std::shared_ptr<MemPeer> bSeesA_;
};

}  // namespace veltrane::engine::testing
