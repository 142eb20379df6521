// The hostile member as a Handler: what it learns of the victims, the files it
// announces, and how it answers their requests for them.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "engine/messages.h"
#include "engine/piece_messages.h"
#include "hostile_member.h"
#include "pcp/digest.h"
#include "pcp/framing.h"
#include "pcp/piece.h"

namespace veltrane::hostile {

using namespace std::chrono_literals;

namespace {

constexpr size_t kPageBudget = 180000;
constexpr auto kAnswerLimit = 60s;
constexpr auto kIndexAnswerEvery = 500ms;

// A small deterministic generator: content and lies are the same in every run of
// a seed, so that a run can be repeated.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashText(std::string_view s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) h = Mix(h ^ c);
  return h;
}

std::string Bytes(uint64_t seed, size_t n) {
  std::string out(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    x = Mix(x);
    std::memcpy(out.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return out;
}

std::vector<std::string> HashPieces(std::string_view content, int64_t piece_size) {
  std::vector<std::string> out;
  int64_t n = pcp::PieceCount(static_cast<int64_t>(content.size()), piece_size);
  for (int64_t i = 0; i < n; i++) {
    auto at = static_cast<size_t>(i * piece_size);
    out.push_back(pcp::PieceHash(content.substr(at, static_cast<size_t>(piece_size))));
  }
  return out;
}

}  // namespace

std::string_view AnswerName(Answer a) {
  switch (a) {
    case Answer::kServe:
      return "serve";
    case Answer::kWrongBytes:
      return "wrong-bytes";
    case Answer::kShortMarker:
      return "short-marker";
    case Answer::kOverflow:
      return "overflow";
    case Answer::kNoEnd:
      return "no-end";
    case Answer::kSilent:
      return "silent";
    case Answer::kBadManifest:
      return "bad-manifest";
    case Answer::kReject:
      return "reject";
  }
  return "?";
}

Hostile::Hostile(Options opt)
    : opt_(std::move(opt)), life_(base::Context::WithCancel(base::Context::Background())) {}

Hostile::~Hostile() {
  life_->Cancel();
  answers_.Wait();
}

// ---- what the victims tell us ----

void Hostile::OnPeerReady(const std::shared_ptr<room::Peer>& peer) {
  if (!peer->HasCap("sync/1")) return;
  {
    std::lock_guard lock(mu_);
    victims_[peer->ID()].peer = peer;
  }
  (void)peer->SendControl(foldersMessage());
}

void Hostile::OnPeerGone(const std::shared_ptr<room::Peer>& peer) {
  std::lock_guard lock(mu_);
  auto it = victims_.find(peer->ID());
  if (it != victims_.end() && it->second.peer == peer) {
    victims_.erase(it);
    indexed_.erase(peer->ID());
  }
}

void Hostile::OnControl(const std::shared_ptr<room::Peer>& peer, std::string_view type,
                        std::string_view message) {
  if (type == "sync-folders") {
    onFolders(peer, message);
  } else if (type == "sync-index") {
    onIndex(peer, message);
  } else if (type == "sync-changed") {
    if (auto m = engine::DecodeChanged(message)) {
      (void)peer->SendControl(engine::EncodeIndexRequest(m->FolderID, 0));
    }
  } else if (type == "sync-index-request") {
    answerIndexRequest(peer, message);
  } else if (type == "manifest") {
    onManifest(peer, message);
  } else if (type == "manifest-request") {
    answerManifest(peer, message);
  } else if (type == "piece-request") {
    answerPiece(peer, message);
  } else if (type == "have-request") {
    if (auto id = engine::DecodeFileIdMsg(message)) {
      (void)peer->SendControl(engine::EncodeHaveAll(*id));
      answered_++;
    }
  }
}

void Hostile::OnBulk(const std::shared_ptr<room::Peer>&, bool, std::string_view) {
  // Pieces a victim serves to the request floods are taken and dropped.
}

void Hostile::onFolders(const std::shared_ptr<room::Peer>& peer, std::string_view msg) {
  auto m = engine::DecodeFolders(msg);
  if (!m) return;
  std::vector<std::string> ids;
  for (const auto& f : m->folders) {
    // Folders a victim took from this member's own offers are not attacked again.
    if (!f.id.starts_with("hf")) ids.push_back(f.id);
  }
  {
    std::lock_guard lock(mu_);
    auto it = victims_.find(peer->ID());
    if (it == victims_.end()) return;
    it->second.device = m->device;
    it->second.folders = ids;
  }
  // Joining the victim's folders makes its index requests and pages flow.
  (void)peer->SendControl(foldersMessage());
  for (const auto& id : ids) (void)peer->SendControl(engine::EncodeIndexRequest(id, 0));
}

void Hostile::onIndex(const std::shared_ptr<room::Peer>& peer, std::string_view msg) {
  auto m = engine::DecodeIndex(msg);
  if (!m) return;
  std::lock_guard lock(mu_);
  auto it = victims_.find(peer->ID());
  if (it == victims_.end()) return;
  auto& files = it->second.files[m->FolderID];
  for (auto& e : m->entries) {
    if (e.Deleted) {
      files.erase(e.Path);
    } else {
      files[e.Path] = std::move(e);
    }
  }
  if (!m->more) indexed_.insert(peer->ID());
}

void Hostile::onManifest(const std::shared_ptr<room::Peer>&, std::string_view msg) {
  auto m = engine::DecodeManifest(msg);
  if (!m) return;
  std::lock_guard lock(mu_);
  borrowed_[m->FileID] = std::move(m->hashes);
}

std::string Hostile::foldersMessage() const {
  std::vector<engine::FolderConfig> folders;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> ids;
    for (const auto& [id, v] : victims_) ids.insert(v.folders.begin(), v.folders.end());
    for (const auto& id : ids) folders.push_back(engine::FolderConfig{id, id, "", {}, "", ""});
  }
  return engine::EncodeFolders(opt_.device, opt_.name, folders);
}

bool Hostile::WaitForVictims(const base::Ctx& ctx, size_t n) {
  for (int tick = 0;; tick++) {
    {
      std::lock_guard lock(mu_);
      if (indexed_.size() >= n) return true;
    }
    if (!ctx->Sleep(100ms)) return false;
    if (tick % 30 == 29) {
      // Ask again: a folder list or index page may have crossed a reconnect.
      for (const auto& v : Victims()) {
        (void)v.peer->SendControl(foldersMessage());
        for (const auto& id : v.folders) {
          (void)v.peer->SendControl(engine::EncodeIndexRequest(id, 0));
        }
      }
    }
  }
}

std::vector<Victim> Hostile::Victims() const {
  std::lock_guard lock(mu_);
  std::vector<Victim> out;
  for (const auto& [id, v] : victims_) out.push_back(v);
  return out;
}

std::vector<std::string> Hostile::VictimIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, v] : victims_) out.push_back(id);
  return out;
}

// ---- sending ----

void Hostile::SendAll(std::string_view msg, Tally& t) {
  for (const auto& v : Victims()) {
    if (v.peer->SendControl(msg)) {
      t.control++;
    } else {
      t.refused++;
    }
  }
}

void Hostile::SendBulkAll(const base::Ctx& ctx, std::string_view msg, bool text, Tally& t) {
  for (const auto& v : Victims()) {
    auto st = text ? v.peer->SendBulkText(ctx, msg) : v.peer->SendBulk(ctx, msg);
    if (st) {
      t.bulk++;
    } else {
      t.refused++;
    }
  }
}

// ---- our files ----

File Hostile::MakeFile(const std::string& path, int64_t size, Answer answer) const {
  File f;
  f.path = path;
  f.size = size;
  f.pieceSize = pcp::PieceSize(size);
  f.content = Bytes(HashText(path, opt_.seed), static_cast<size_t>(size));
  f.hashes = HashPieces(f.content, f.pieceSize);
  f.root = *pcp::Root(f.hashes);
  f.answer = answer;
  return f;
}

File Hostile::ZeroFile(const std::string& path, int64_t size, Answer answer) {
  File f;
  f.path = path;
  f.size = size;
  f.pieceSize = pcp::PieceSize(size);
  f.zeros = true;
  f.answer = answer;
  const int64_t count = pcp::PieceCount(size, f.pieceSize);
  const std::string whole = pcp::PieceHash(std::string(static_cast<size_t>(f.pieceSize), '\0'));
  const int64_t last = size - (count - 1) * f.pieceSize;
  f.hashes.assign(static_cast<size_t>(count), whole);
  f.hashes.back() = pcp::PieceHash(std::string(static_cast<size_t>(last), '\0'));
  f.root = *pcp::Root(f.hashes);
  return f;
}

index::Entry Hostile::AddFile(File f, uint64_t counter) {
  index::Entry e;
  e.Path = f.path;
  e.Size = f.size;
  e.Mtime = 1700000000000;
  e.Root = f.root;
  e.PieceSize = f.pieceSize;
  e.Version[opt_.device] = counter;
  e.By = opt_.name;
  std::string text;
  index::AppendEntryJson(text, e);
  std::lock_guard lock(mu_);
  announced_.push_back(std::move(text));
  files_[pcp::FileID(f.root)] = std::move(f);
  return e;
}

std::string Hostile::Page(std::string_view folder, const std::vector<std::string>& entries,
                          bool more) {
  std::string out = "{\"t\":\"sync-index\",\"folderId\":";
  base::AppendJsonString(out, folder);
  out += ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i) out.push_back(',');
    out += entries[i];
  }
  out += "],\"seq\":" + std::to_string(++seq_) + ",\"more\":" + (more ? "true" : "false") + "}";
  return out;
}

// ---- answers ----

void Hostile::answerIndexRequest(const std::shared_ptr<room::Peer>& peer, std::string_view msg) {
  auto m = engine::DecodeIndexRequest(msg);
  if (!m) return;
  std::vector<std::string> all;
  {
    // Once per folder and victim every half second: the floods make the victims
    // ask far more often than that, and the pages are the same each time.
    std::lock_guard lock(mu_);
    auto& last = lastIndexAnswer_[peer->ID() + '\0' + m->FolderID];
    const auto now = base::Clock::now();
    if (now - last < kIndexAnswerEvery) return;
    last = now;
    all = announced_;
  }
  std::vector<std::string> page;
  size_t bytes = 0;
  for (auto& e : all) {
    if (bytes + e.size() > kPageBudget && !page.empty()) {
      (void)peer->SendControl(Page(m->FolderID, page, true));
      page.clear();
      bytes = 0;
    }
    bytes += e.size() + 1;
    page.push_back(std::move(e));
  }
  (void)peer->SendControl(Page(m->FolderID, page, false));
  answered_++;
}

void Hostile::answerManifest(const std::shared_ptr<room::Peer>& peer, std::string_view msg) {
  auto id = engine::DecodeFileIdMsg(msg);
  if (!id) return;
  std::vector<std::string> hashes;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(*id);
    if (it == files_.end() || it->second.answer == Answer::kSilent) return;
    hashes = it->second.hashes;
    if (hashes.empty()) {
      // A claimed file: the list the real holder gave, when it gave one.
      auto b = borrowed_.find(*id);
      if (b == borrowed_.end()) return;
      hashes = b->second;
    }
    if (it->second.answer == Answer::kBadManifest) {
      // Every other way a list can be wrong, in turn: other hashes, one too few,
      // beyond the limit, not a hash at all.
      switch (answered_.load() % 4) {
        case 0:
          hashes.front() = pcp::PieceHash("not this piece");
          break;
        case 1:
          hashes.pop_back();
          break;
        case 2:
          hashes.resize(engine::kMaxManifestHashes + 1, hashes.front());
          break;
        default:
          hashes.assign(hashes.size(), "!!not-base64!!");
          break;
      }
    }
  }
  (void)peer->SendControl(engine::EncodeManifest(*id, hashes));
  answered_++;
}

void Hostile::answerPiece(const std::shared_ptr<room::Peer>& peer, std::string_view msg) {
  auto m = engine::DecodePieceRequest(msg);
  if (!m) return;
  File f;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(m->FileID);
    if (it == files_.end()) return;
    if (it->second.answer == Answer::kSilent) return;
    // Piece data is made per answer; the copy leaves out the content only when
    // the answer never sends it.
    f = it->second;
  }
  answered_++;
  if (f.answer == Answer::kReject) {
    (void)peer->SendControl(engine::EncodePieceReject(m->RequestID, std::string(200000, 'r')));
    return;
  }
  if (answering_.load() >= kMaxAnswering) return;
  answering_++;
  auto self = shared_from_this();
  const bool started =
      answers_.Go([self, peer, f = std::move(f), index = m->index, id = m->RequestID] {
        self->sendPiece(peer, f, index, id);
        self->answering_--;
      });
  if (!started) answering_--;
}

void Hostile::sendPiece(const std::shared_ptr<room::Peer>& peer, const File& f, int64_t index,
                        uint32_t id) {
  const int64_t off = index * f.pieceSize;
  if (index < 0 || index >= pcp::PieceCount(f.size, f.pieceSize)) {
    (void)peer->SendControl(engine::EncodePieceReject(id, "unavailable"));
    return;
  }
  const auto n = static_cast<size_t>(std::min(f.pieceSize, f.size - off));
  std::string data;
  if (f.answer == Answer::kServe) {
    data = f.zeros || f.content.empty() ? std::string(n, '\0')
                                        : f.content.substr(static_cast<size_t>(off), n);
  } else {
    // Right length, other bytes (the same lie for the same piece every time).
    data = Bytes(HashText(f.root, opt_.seed + static_cast<uint64_t>(index)), n);
  }
  size_t announce = n;
  if (f.answer == Answer::kShortMarker && n > 0) data.resize(--announce);
  if (f.answer == Answer::kOverflow) data += Bytes(opt_.seed, pcp::kChunkData);
  auto ctx = base::Context::WithTimeout(life_, kAnswerLimit);
  auto marker = pcp::EncodePieceMarker({"piece", id, static_cast<int64_t>(announce)});
  if (!peer->SendBulkText(ctx, marker)) return;
  for (size_t at = 0; at < data.size(); at += pcp::kChunkData) {
    auto part = std::string_view(data).substr(at, pcp::kChunkData);
    if (!peer->SendBulk(ctx, pcp::FrameChunk(id, part))) return;
  }
  if (f.answer == Answer::kNoEnd) return;
  (void)peer->SendBulkText(ctx, pcp::EncodePieceMarker({"piece-end", id, 0}));
}

}  // namespace veltrane::hostile
