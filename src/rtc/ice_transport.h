// IceTransport: the ICE part of one peer connection, over one ICE agent with one
// stream of one component.
//
// It gathers the local candidates (host, and with servers configured srflx and
// relay), takes the peer's candidates through the filter and limits of
// remote_candidates.h (a browser's "<uuid>.local" name is looked up by mDNS
// first), restarts ICE with new credentials, and follows the selected pair. While
// that pair is a usable direct UDP one, datagrams leave straight on its socket
// (Outbox) and the kernel hands over the packets that arrived together in one read;
// the owner takes them apart. The connect timer, started with the peer's first
// parameters, tells the owner when a connection should have come up by now.
//
// Thread-safety: the agent lives on the event loop; the methods that touch it run
// there and wait for it (inline when called there). Every callback runs on the
// loop thread, never with this object's lock held, so it may call any method here;
// none runs once Close has returned. One mutex guards what other threads read
// (credentials, candidates, the selected pair, the peer's ICE session); an owner
// may call the methods while holding its own lock (its lock, then this one) except
// those that wait for the loop. Send never waits for the loop. Close is idempotent;
// the destructor closes. Shared ownership: the owner, and whatever sends through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"

// The C libraries' own names, declared here so that their headers stay in the .cpp.
// NOLINTBEGIN(readability-identifier-naming)
typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSource GSource;
// NOLINTEND(readability-identifier-naming)

namespace veltrane::rtc {

class MdnsLookup;
class Outbox;
struct RemoteSession;

struct IceServer {
  std::string Url;  // stun:host[:port], turn:host[:port][?transport=udp|tcp]
  std::string Username;
  std::string Credential;
};

struct Configuration {
  std::vector<IceServer> IceServers;
  bool RelayOnly = false;     // gather and use relay candidates only
  bool LoopbackOnly = false;  // gather 127.0.0.1 only: no other interface, no mDNS
  // Look up the peer's "<uuid>.local" host candidates (browsers hide their
  // addresses behind such names) by multicast DNS. Never with loopback_only,
  // which keeps every packet on loopback.
  bool ResolveMdns = true;
  base::Logger Log;  // debug lines about the peer's candidates
};

struct SelectedPair {
  std::string LocalType;  // host, srflx, prflx, relay
  std::string RemoteType;
  std::string LocalAddress;  // ip:port
  std::string RemoteAddress;
};

// What the ICE checks report, as the connection's state needs it.
enum class IceState { kConnecting, kConnected, kDisconnected, kFailed };
std::string_view IceStateName(IceState s);

// One of our candidates ("candidate:...", without "a=") and the ICE username
// fragment it was announced under.
struct LocalCandidate {
  std::string Line;
  std::string Ufrag;
};

// Our side of the ICE session, for the local description.
struct LocalIceParameters {
  std::string Ufrag;
  std::string Pwd;
  std::vector<std::string> Candidates;  // gathered so far
  bool GatheringDone = false;
};

class IceTransport {
 public:
  // All run on the loop thread.
  struct Callbacks {
    std::function<void(const LocalCandidate&)> OnCandidate;  // a new local candidate
    // Gathering has ended; gathered_any: at least one candidate came of it.
    std::function<void(bool gatheredAny)> OnGatheringDone;
    std::function<void(IceState)> OnState;
    // One read of the socket: one packet, or on a direct pair several joined.
    std::function<void(const uint8_t* data, size_t len)> OnPacket;
    // The connect timer ran out (whatever the checks still hope for).
    std::function<void()> OnConnectTimeout;
    // Datagrams now go straight on a direct pair's socket (true), or through the
    // agent again (false).
    std::function<void(bool direct)> OnRoute;
  };

  // Makes the agent on the loop thread (and waits for it). The ICE server URLs
  // must have passed ParseIceUrl; servers whose host does not resolve are skipped.
  static std::shared_ptr<IceTransport> Create(const Configuration& config, Callbacks callbacks);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // For an offer (waits for the loop): takes the controlling role, restarts ICE
  // when RequestRestart asked for it and starts gathering the first time. After a
  // restart, returns the known local candidates under the new credentials, to be
  // announced again; nullopt otherwise.
  std::optional<std::vector<LocalCandidate>> PrepareOffer();
  // For an answer (waits for the loop): starts gathering the first time.
  void PrepareAnswer();
  // Takes the peer's ICE parameters and the candidates of its description (waits
  // for the loop); offer: they came in an offer, so we take the controlled role.
  // New peer credentials start a new ICE session; when an offer brought them, our
  // side restarts too and the local candidates are returned under our new
  // credentials, to be announced again (nullopt otherwise). Candidates that came
  // before are taken now; the connect timer starts.
  std::optional<std::vector<LocalCandidate>> SetRemote(const RemoteSession& remote, bool offer);
  // As PeerConnection::AddRemoteCandidate: candidate is the line ("a=" optional),
  // empty for the end of the peer's candidates; ufrag: the ICE session it belongs
  // to ("" for the current one). Waits for the loop.
  base::Status AddRemoteCandidate(const std::string& candidate, const std::string& ufrag);
  // The next PrepareOffer restarts ICE.
  void RequestRestart();

  // From now on the direct pair's datagrams are sent with the don't-fragment bit
  // and never split on the way (path MTU probes must arrive whole or not at all).
  void KeepDatagramsWhole();

  // Sends one datagram to the peer (see Outbox for batches); dropped after Close.
  void Send(const uint8_t* data, size_t len);

  LocalIceParameters LocalParameters() const;
  bool GatheringDone() const;
  std::optional<SelectedPair> GetSelectedPair() const;

  // Stops sending, then on the loop thread (waiting for it) ends the mDNS lookups
  // and the connect timer and releases the agent.
  void Close();

 private:
  friend struct IceSignals;  // the agent's signal handlers
  IceTransport(const Configuration& config, Callbacks callbacks);

  // --- loop thread ---
  void setupAgent();
  void readCredentials();
  void onCandidate(NiceCandidate* c);
  void onGatheringDone();
  void onComponentState(unsigned state);
  void onSelectedPair(NiceCandidate* local, NiceCandidate* remote);
  void onPacket(const uint8_t* data, size_t len);
  void updateRoute();
  void joinReceives(int fd);
  static void setDontFragment(int fd, bool on);
  std::vector<std::string> agentLocalCandidates();
  base::Status addCandidateOnLoop(const std::string& line);
  void resolveCandidateOnLoop(const std::string& line, const std::string& name, uint64_t session);
  void onMdnsResult(const std::string& line, const std::string& name, uint64_t session,
                    const std::vector<std::string>& addresses);
  void peerGatheringDoneOnLoop();
  void armConnectTimer();
  void teardown();

  // The mDNS name to look up for a candidate that TakeRemoteCandidate refused, or "".
  std::string mdnsNameLocked(const std::string& line) const;

  const Configuration config_;
  const Callbacks cb_;

  // Set up once on the loop thread; used there only (and by the outbox's send).
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::shared_ptr<Outbox> outbox_;  // made with the agent
  GSource* connectTimer_ = nullptr;
  std::map<uint64_t, std::unique_ptr<MdnsLookup>> lookups_;  // the peer's mDNS names, by number
  uint64_t nextLookup_ = 0;
  bool peerDoneDeferred_ = false;  // the peer's end of candidates waits for the lookups
  int joinedFd_ = -1;              // the socket that receives joined packets
  bool whole_ = false;             // KeepDatagramsWhole was asked for

  mutable std::mutex mu_;  // everything below
  bool closed_ = false;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;
  bool restartPending_ = false;
  std::string localUfrag_, localPwd_;
  std::vector<std::string> localCandidates_;
  std::optional<std::string> remoteUfrag_;  // once the peer's parameters came
  // The peer's candidates (line, ufrag) that came before its parameters.
  std::vector<std::pair<std::string, std::string>> earlyCandidates_;
  size_t remoteCandidatesTaken_ = 0;  // handed to the agent in this ICE session
  uint64_t iceSession_ = 0;  // counts ICE sessions; a lookup's result is for the one it began in
  bool remoteEndEarly_ = false;  // the end of the peer's candidates came before its parameters
  std::optional<SelectedPair> pair_;
};

}  // namespace veltrane::rtc
