// The hostile member: a room member that joins a real room of the test's own
// origin and sends the other members every class of hostile message, one named
// mode at a time, so that a run can be reproduced mode by mode.
//
// Hostile is the member's Handler. It learns the other sync members (their
// device, folders and index) from what they send, announces files of its own,
// and answers their requests for those files according to each file's Answer:
// correct, wrong bytes of the right length, short, overlong, unfinished, silent,
// a wrong piece list, or a refusal. A mode (hostile_modes.h) sends one class of
// messages for its time; the answers go on while later modes run.
//
// Thread-safety: the Handler methods run on the room's threads, RunMode on the
// caller's; mu_ guards the victims, the files and what was announced, and is never
// held while sending. Answers that send piece data run on answers_, at most
// kMaxAnswering at once (more are dropped: a hostile member owes nobody answers).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task_set.h"
#include "index/entry.h"
#include "room/peer.h"

namespace veltrane::hostile {

// How the hostile member answers requests for one of its files.
enum class Answer {
  kServe,        // the right piece list and pieces
  kWrongBytes,   // the right list; pieces of the right length with other bytes
  kShortMarker,  // a marker one byte short of the piece, and that many bytes
  kOverflow,     // the right marker, then a chunk more than it announced
  kNoEnd,        // marker and chunks, never the end marker
  kSilent,       // no answer at all
  kBadManifest,  // a piece list that does not match the root
  kReject,       // a refusal with a very long reason
};
std::string_view AnswerName(Answer a);

// One of the hostile member's files. Content is made from the path (kServe and
// the lists of other answers need it); zeros stands for all-zero content of size
// bytes that is never held in memory.
struct File {
  std::string Path;
  int64_t Size = 0;
  int64_t PieceSize = 0;
  std::string Root;
  std::vector<std::string> Hashes;
  std::string Content;  // empty for zeros or for files whose content is not ours
  bool Zeros = false;
  hostile::Answer Answer = Answer::kServe;
};

// What was sent in one mode.
struct Tally {
  uint64_t Control = 0;  // control messages sent
  uint64_t Bulk = 0;     // bulk messages sent
  uint64_t Refused = 0;  // sends our own stack refused (too large, channel gone)
  uint64_t Signals = 0;  // messages through the origin
  uint64_t Answers = 0;  // requests of the victims answered meanwhile
};

// A member this one attacks: a program that speaks the sync protocol.
struct Victim {
  std::shared_ptr<room::Peer> Peer;
  std::string Device;
  std::vector<std::string> Folders;
  // folder id -> path -> the entry from its index.
  std::map<std::string, std::map<std::string, index::Entry>> Files;
};

struct Options {
  std::string Origin;  // checked to be http on a loopback address
  std::string Room;
  std::string Name;
  std::string Key;
  std::string Device;  // the device id this member claims in its folder lists
  uint64_t Seed = 1;
  int Rate = 2000;  // messages per second in the flood modes
};

class Hostile : public room::Handler, public std::enable_shared_from_this<Hostile> {
 public:
  explicit Hostile(Options opt);
  ~Hostile() override;

  void OnPeerReady(const std::shared_ptr<room::Peer>& peer) override;
  void OnPeerGone(const std::shared_ptr<room::Peer>& peer) override;
  void OnControl(const std::shared_ptr<room::Peer>& peer, std::string_view type,
                 std::string_view message) override;
  void OnBulk(const std::shared_ptr<room::Peer>& peer, bool text, std::string_view bytes) override;

  // Waits until n members sent their folder lists and index; false when ctx ends first.
  bool WaitForVictims(const base::Ctx& ctx, size_t n);
  // Runs the named mode until ctx ends; false for an unknown name.
  bool RunMode(const base::Ctx& ctx, std::string_view name, Tally& tally);
  // The mode names in the order "all" runs them, each with a line on what it sends.
  static std::vector<std::pair<std::string, std::string>> Modes();
  const Options& Opts() const { return opt_; }

  // Used by the modes (hostile_modes.h) and the signal flood (hostile_signals.cpp).
  std::vector<Victim> Victims() const;
  // Sends to every victim; counts what went and what our side refused.
  void SendAll(std::string_view msg, Tally& t);
  void SendBulkAll(const base::Ctx& ctx, std::string_view msg, bool text, Tally& t);
  // Adds a file of this member (kept for answers) and returns its entry.
  index::Entry AddFile(File f, uint64_t counter = 1);
  // A file of n bytes made from the path, with its description.
  File MakeFile(const std::string& path, int64_t size, Answer answer) const;
  // All-zero content of size bytes: the description only.
  static File ZeroFile(const std::string& path, int64_t size, Answer answer);
  // A sync-index page of raw entry texts for a folder, with the next sequence number.
  std::string Page(std::string_view folder, const std::vector<std::string>& entries, bool more);
  uint64_t Seq() const { return seq_.load(); }
  // The member ids of the victims, for signals through the origin.
  std::vector<std::string> VictimIDs() const;
  uint64_t Answered() const { return answered_.load(); }

 private:
  void onFolders(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void onIndex(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void onManifest(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void answerIndexRequest(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void answerManifest(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void answerPiece(const std::shared_ptr<room::Peer>& peer, std::string_view msg);
  void sendPiece(const std::shared_ptr<room::Peer>& peer, const File& f, int64_t index,
                 uint32_t id);
  std::string foldersMessage() const;

  static constexpr int kMaxAnswering = 16;

  const Options opt_;
  const base::Ctx life_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<int> answering_{0};

  mutable std::mutex mu_;
  std::map<std::string, Victim> victims_;  // member id -> victim
  std::set<std::string> indexed_;          // member ids whose index arrived
  std::map<std::string, File> files_;      // file id -> file
  std::vector<std::string> announced_;     // entry texts of our files
  // file id -> piece list a victim gave for it (for files claimed but not held)
  std::map<std::string, std::vector<std::string>> borrowed_;
  std::map<std::string, base::TimePoint> lastIndexAnswer_;  // member and folder id -> when
  base::TaskSet answers_;                                   // last: joined first
};

// True when url is http on a literal loopback address (127.0.0.0/8 or [::1]) with
// a port: the only origin this member may talk to.
bool LoopbackOrigin(std::string_view url);

// Floods the victims' members with signals through the origin, and joins and
// leaves the room under fresh keys (hostile_signals.cpp).
void SignalFlood(Hostile& h, const base::Ctx& ctx, Tally& t);
void JoinChurn(Hostile& h, const base::Ctx& ctx, Tally& t);

}  // namespace veltrane::hostile
