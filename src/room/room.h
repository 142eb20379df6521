// Room: this computer's membership in one signalling room of the origin.
//
// Run keeps a websocket to the room's signalling endpoint open, reconnecting after
// every loss (waits of 1, 2, 4 ... 32 s, starting again at 1 s after a session the
// origin welcomed, and at most 4 s while peers are kept; 60 s after a refused
// join), makes one peer connection per other member and carries the negotiation
// between them. Connections that are up outlive the signalling session: they stay
// while the room reconnects and go only when they close or fail themselves.
// What arrives on a peer's channels goes to the Handler.
//
// Thread-safety: every public method may be called from any thread. A Room is
// made once and run once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "room/ice.h"
#include "room/peer.h"

namespace veltrane::room {

struct Member {
  std::string ID;
  std::string Name;
  std::string JoinedAt;
};

struct Config {
  std::string Origin;  // the origin's base URL
  std::string Room;    // the room code
  std::string Name;    // this device's name
  std::string Key;     // this installation's key
  std::vector<std::string> Caps;
  std::vector<IceServer> ICEServers;  // empty: fetched from the origin every session
  bool NoRelay = false;               // never fall back to the relay
  bool ForceRelay = false;            // relay candidates only, from the start
  bool LoopbackOnly = false;          // gather 127.0.0.1 only
  bool AssumeRelayed = false;         // count a direct route as relayed

  // The unit of the reconnect waits (1 s); tests shorten it, the logic stays.
  std::chrono::milliseconds WaitUnit{1000};
  // How long a peer may take to connect directly before falling back to the relay.
  std::chrono::milliseconds DirectWatch{6000};
  // Tests: a local or remote candidate for which this answers false is neither
  // signalled nor used (to make a direct route impossible).
  std::function<bool(std::string_view candidate)> CandidateFilter;
  // Tests: the wall clock in Unix milliseconds (default: the system's).
  std::function<int64_t()> Now;
};

class RoomCore;

class Room {
 public:
  // Nothing is contacted yet. A null handler is not allowed.
  static std::shared_ptr<Room> New(std::shared_ptr<Handler> handler, base::Logger log,
                                   Config config);
  ~Room();

  // Runs sessions until ctx ends, then closes every peer and returns ctx's error.
  base::Status Run(const base::Ctx& ctx);

  // True when the origin refused relay credentials for its quota today (UTC) and
  // none were obtained since.
  bool RelayQuotaUsed() const;
  // The relay ICE servers, cached for 50 minutes.
  base::Result<std::vector<IceServer>> RelayServers();

  // What the server said this computer is, once a session has been welcomed.
  std::optional<Member> Self() const;
  // The ids of the members that have a peer now.
  std::vector<std::string> PeerIDs() const;

  // A function that runs the room while it exists (for an engine's Attach); once
  // the room is gone it answers ctx's error.
  static std::function<base::Status(const base::Ctx&)> Runner(std::weak_ptr<Room> room);

 private:
  explicit Room(std::shared_ptr<RoomCore> core) : core_(std::move(core)) {}
  std::shared_ptr<RoomCore> core_;
};

}  // namespace veltrane::room
