// Signalling rooms: who is in which room, joins and leaves, and forwarding of
// "signal" messages between members of one room.
//
// Rooms are a cost that anyone who can open a socket may impose, so they are bounded:
// members per room, distinct rooms per client network, and the time a member may stay
// alone in its room (with nobody to signal to, it only holds a room and a socket; the
// keep-alive pings of a lone member say nothing about anyone needing the room).
//
// Thread-safe: one mutex guards the room map. Messages to members are queued on
// their sockets while the mutex is held; queuing never blocks (WebSocket::Send), and
// doing it under the mutex gives every member the events in the order they happened
// (a member always hears of a newcomer before the newcomer's first signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "cmd/veltrane-origin/metrics.h"

namespace veltrane::origin {

// Close code of a refused join; the client then waits longer before it tries again.
inline constexpr uint16_t kCloseRefused = 4003;
// Close code for a membership replaced by a newer join with the same key.
inline constexpr uint16_t kCloseReplaced = 4000;
// Close code for a member that was alone in its room for too long; it may join again.
inline constexpr uint16_t kCloseAlone = 4001;
// The largest message sent to a member (the client's own limit for incoming messages).
inline constexpr size_t kMaxMessage = 1 << 20;

// Checks of a join's parameters; each error's text says what was wrong.
base::Status CheckRoomCode(std::string_view code);  // 8 to 34 of a-z, 0-9
base::Status CheckName(std::string_view name);      // 1 to 32 characters, UTF-8, no controls
base::Status CheckKey(std::string_view key);        // 1 to 256 printable ASCII characters

// A short, stable tag of a room code for the log (the code itself admits to the room).
std::string RoomTag(std::string_view code);

// "error" message text with a code.
std::string ErrorMessage(std::string_view code);

struct RoomLimits {
  size_t Members = 16;            // members per room
  size_t RoomsPerNetwork = 0;     // distinct rooms that one network's members are in; 0: any
  std::chrono::seconds Alone{0};  // a lone member is closed after this; 0: never
};

class Rooms {
 public:
  using Clock = std::chrono::steady_clock;

  Rooms(RoomLimits limits, base::Logger logger) : limits_(limits), log_(std::move(logger)) {}

  // Adds a member from the client network NETWORK to the room and answers "welcome" on
  // its socket; the others get "peer-joined". A member of the room with the same key
  // is replaced first (the others see it leave; its socket is closed). Fails when the
  // room is full or the network is in too many rooms already; the caller closes the
  // socket. Returns the new member's id.
  base::Result<std::string> Join(const std::string& room, const std::string& name,
                                 const std::string& key, const std::string& network,
                                 std::shared_ptr<base::http::WebSocket> ws);

  // Removes the member (no-op when it is gone already); the others get "peer-left".
  void Leave(const std::string& room, const std::string& id);

  // Handles one text message of a member: forwards a "signal" to the member of the
  // same room named in "to", answers anything it cannot use with "error".
  void Handle(const std::string& room, const std::string& id, std::string_view text);

  // Number of members in a room (0 when the room does not exist).
  size_t Size(const std::string& room) const;

  // Rooms and members now, and the signals forwarded so far.
  RoomStats Stats() const;

  // Removes every member that has been alone in its room for the limits' alone time
  // at now, and closes its socket with kCloseAlone. Returns how many went.
  size_t CloseAlone(Clock::time_point now);

 private:
  struct Member {
    std::string ID, Name, Key, JoinedAt, Network;
    uint64_t Seq = 0;  // join order
    std::weak_ptr<base::http::WebSocket> Ws;
    Clock::time_point AloneSince{};  // meaningful while it is the room's only member
  };
  using Room = std::map<std::string, Member>;  // by member id

  void sendLocked(const Member& m, std::string text);
  void broadcastLocked(const Room& r, const std::string& except, const std::string& text);
  void removeLocked(const std::string& room, Room& r, const std::string& id);

  // Whether a member from network may join room without passing the rooms limit.
  bool networkMayJoinLocked(const std::string& network, const std::string& room) const;

  RoomLimits limits_;
  base::Logger log_;
  mutable std::mutex mu_;
  std::map<std::string, Room> rooms_;  // guarded by mu_
  // Members per room of each client network; guarded by mu_.
  std::map<std::string, std::map<std::string, size_t>> networkRooms_;
  uint64_t nextSeq_ = 0;                    // guarded by mu_
  size_t members_ = 0;                      // guarded by mu_
  uint64_t signals_ = 0, signalBytes_ = 0;  // guarded by mu_
};

}  // namespace veltrane::origin
