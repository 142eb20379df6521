// The two interfaces between a room and the engine that runs on it.
//
// Peer is one other member of the room as the engine sees it: its identity, its
// capabilities from its hello, and three ways to send. Handler is what the room
// calls when members become ready, go, or send messages. The engine depends on
// these interfaces only, so tests connect engines through in-memory peers.
//
// Thread-safety: every Peer method may be called from any thread, several at a
// time. The room calls Handler methods from its own threads; messages of one
// channel arrive in order, but different channels and peers run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::room {

class Peer {
 public:
  virtual ~Peer() = default;
  // The member id the signalling server gave this member when the peer was made
  // (it stays while the peer lives, also when the member comes back to the
  // origin under a new id), and its name.
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // True when the member's hello lists the capability (false before any hello).
  virtual bool HasCap(std::string_view cap) const = 0;
  // True while the connection runs through a relay.
  virtual bool Relayed() const = 0;
  // One JSON object as a text message on the control channel. Fails with
  // "room: control packet too large" above 240 KiB and "room: control channel not
  // open" when it is not open.
  virtual base::Status SendControl(std::string_view json) = 0;
  // The same, waiting first (up to the context) while more than a little is queued
  // on the control channel, for a long run of messages. Never call it from a
  // handler: the queue drains only while the connection's messages are handled.
  virtual base::Status SendControlPaced(const base::Ctx& ctx, std::string_view json) {
    (void)ctx;
    return SendControl(json);
  }
  // One message on the bulk channel, waiting (up to the context) while more than
  // 4 MiB is queued. Fails with "room: bulk channel not open" or the context's error.
  virtual base::Status SendBulk(const base::Ctx& ctx, std::string_view bytes) = 0;
  virtual base::Status SendBulkText(const base::Ctx& ctx, std::string_view text) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The member's first valid hello arrived; called once per Peer.
  virtual void OnPeerReady(const std::shared_ptr<Peer>& peer) = 0;
  // The member was removed: it left the origin (with its connection up: and did not
  // come back within 15 s), or its connection closed or failed, or the room stopped.
  // A connection that is up outlives the signalling session.
  virtual void OnPeerGone(const std::shared_ptr<Peer>& peer) = 0;
  // A control message other than the hello: its "t" value and the whole text.
  virtual void OnControl(const std::shared_ptr<Peer>& peer, std::string_view type,
                         std::string_view message) = 0;
  // A message on the member's bulk channel.
  virtual void OnBulk(const std::shared_ptr<Peer>& peer, bool text, std::string_view bytes) = 0;
};

}  // namespace veltrane::room
