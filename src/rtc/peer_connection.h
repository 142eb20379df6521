// PeerConnection: one WebRTC connection that carries data channels only.
//
// ICE (IceTransport: STUN and TURN, trickled candidates and ICE restart) runs in
// the process's event loop; DTLS and SCTP sit on top. Descriptions and candidates are
// in the standard forms, so the other side may be a browser or another stack.
// Every callback runs on the connection's own event thread, one at a time and in
// order, never on the event loop; callbacks may call any method here. All
// methods are thread-safe. Close is safe in every state and idempotent; the
// destructor closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rtc/data_channel.h"
#include "rtc/ice_transport.h"  // Configuration, IceServer, SelectedPair

namespace veltrane::rtc {

// A connection's state; StateName is the word log lines print for it.
enum class ConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view StateName(ConnectionState s);

struct Description {
  std::string Type;  // "offer" or "answer"
  std::string Sdp;
};

struct IceCandidate {
  std::string Candidate;  // "candidate:..."
  std::string SdpMid;
  int SdpMlineIndex = 0;
  std::string UsernameFragment;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Callbacks {
    std::function<void(const IceCandidate&)> OnCandidate;
    std::function<void()> OnGatheringDone;
    std::function<void(ConnectionState)> OnState;
    // A channel that the peer opened in-band; set its callbacks here.
    std::function<void(std::shared_ptr<DataChannel>)> OnDataChannel;
  };

  static base::Result<std::shared_ptr<PeerConnection>> Create(const Configuration& config,
                                                              Callbacks callbacks);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Makes an offer, sets it as the local description and starts gathering. After
  // RestartIce the offer carries new ICE credentials.
  base::Result<Description> CreateOffer();
  // Answers the remote offer; sets the answer as the local description.
  base::Result<Description> CreateAnswer();
  base::Status SetRemoteDescription(const Description& d);
  // Remote candidates may come before the remote description; they wait for it.
  // An empty candidate marks the end of the peer's candidates. A candidate that
  // TakeRemoteCandidate refuses (unreachable address, TCP, beyond the limit per ICE
  // session, the description's own counted) fails with kInvalid and is not used.
  // A browser's mDNS name ("<uuid>.local") is looked up in the background and the
  // candidate used with the address found, if that passes the same filter; one
  // that does not resolve within a few seconds is dropped without an error.
  base::Status AddRemoteCandidate(const IceCandidate& c);
  // Asks for new ICE credentials: the next CreateOffer restarts ICE. Channels stay.
  void RestartIce();
  // Only between two of our own programs, once both said so: packets larger than
  // 1,200 bytes wherever probes show that the direct pair carries them (never
  // on a relayed one); see path_mtu.h. Idempotent.
  void SearchPathMtu();
  // The SCTP stack's path MTU in use.
  size_t PathMtu() const;

  // A channel negotiated out of band on a fixed stream id (both sides create it).
  std::shared_ptr<DataChannel> CreateDataChannel(uint16_t id, const std::string& label);

  // The local description as it stands, with every candidate gathered so far (and
  // the end-of-candidates mark once gathering has ended).
  std::optional<Description> LocalDescription() const;
  bool GatheringDone() const;
  ConnectionState State() const;
  std::optional<SelectedPair> GetSelectedPair() const;
  // The largest message the peer accepts (0: no limit); known once the remote
  // description is set.
  uint64_t RemoteMaxMessageSize() const;

  void Close();

  struct Impl;

 private:
  PeerConnection();
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrane::rtc
