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

std::vector<std::string> HashPieces(std::string_view content, int64_t pieceSize) {
  std::vector<std::string> out;
  int64_t n = pcp::PieceCount(static_cast<int64_t>(content.size()), pieceSize);
  for (int64_t i = 0; i < n; i++) {
    auto at = static_cast<size_t>(i * pieceSize);
    out.push_back(pcp::PieceHash(content.substr(at, static_cast<size_t>(pieceSize))));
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
    victims_[peer->ID()].Peer = peer;
  }
  (void)peer->SendControl(foldersMessage());
}

void Hostile::OnPeerGone(const std::shared_ptr<room::Peer>& peer) {
  std::lock_guard lock(mu_);
  auto it = victims_.find(peer->ID());
  if (it != victims_.end() && it->second.Peer == peer) {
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
    if (auto id = engine::DecodeFileIDMsg(message)) {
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
  for (const auto& f : m->Folders) {
    // Folders a victim took from this member's own offers are not attacked again.
    if (!f.ID.starts_with("hf")) ids.push_back(f.ID);
  }
  {
    std::lock_guard lock(mu_);
    auto it = victims_.find(peer->ID());
    if (it == victims_.end()) return;
    it->second.Device = m->Device;
    it->second.Folders = ids;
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
  auto& files = it->second.Files[m->FolderID];
  for (auto& e : m->Entries) {
    if (e.Deleted) {
      files.erase(e.Path);
    } else {
      files[e.Path] = std::move(e);
    }
  }
  if (!m->More) indexed_.insert(peer->ID());
}

void Hostile::onManifest(const std::shared_ptr<room::Peer>&, std::string_view msg) {
  auto m = engine::DecodeManifest(msg);
  if (!m) return;
  std::lock_guard lock(mu_);
  borrowed_[m->FileID] = std::move(m->Hashes);
}

std::string Hostile::foldersMessage() const {
  std::vector<engine::FolderConfig> folders;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> ids;
    for (const auto& [id, v] : victims_) ids.insert(v.Folders.begin(), v.Folders.end());
    for (const auto& id : ids) folders.push_back(engine::FolderConfig{id, id, "", {}, "", ""});
  }
  return engine::EncodeFolders(opt_.Device, opt_.Name, folders);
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
        (void)v.Peer->SendControl(foldersMessage());
        for (const auto& id : v.Folders) {
          (void)v.Peer->SendControl(engine::EncodeIndexRequest(id, 0));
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
    if (v.Peer->SendControl(msg)) {
      t.Control++;
    } else {
      t.Refused++;
    }
  }
}

void Hostile::SendBulkAll(const base::Ctx& ctx, std::string_view msg, bool text, Tally& t) {
  for (const auto& v : Victims()) {
    auto st = text ? v.Peer->SendBulkText(ctx, msg) : v.Peer->SendBulk(ctx, msg);
    if (st) {
      t.Bulk++;
    } else {
      t.Refused++;
    }
  }
}

// ---- our files ----

File Hostile::MakeFile(const std::string& path, int64_t size, Answer answer) const {
  File f;
  f.Path = path;
  f.Size = size;
  f.PieceSize = pcp::PieceSize(size);
  f.Content = Bytes(HashText(path, opt_.Seed), static_cast<size_t>(size));
  f.Hashes = HashPieces(f.Content, f.PieceSize);
  f.Root = *pcp::Root(f.Hashes);
  f.Answer = answer;
  return f;
}

File Hostile::ZeroFile(const std::string& path, int64_t size, Answer answer) {
  File f;
  f.Path = path;
  f.Size = size;
  f.PieceSize = pcp::PieceSize(size);
  f.Zeros = true;
  f.Answer = answer;
  const int64_t count = pcp::PieceCount(size, f.PieceSize);
  const std::string whole = pcp::PieceHash(std::string(static_cast<size_t>(f.PieceSize), '\0'));
  const int64_t last = size - (count - 1) * f.PieceSize;
  f.Hashes.assign(static_cast<size_t>(count), whole);
  f.Hashes.back() = pcp::PieceHash(std::string(static_cast<size_t>(last), '\0'));
  f.Root = *pcp::Root(f.Hashes);
  return f;
}

index::Entry Hostile::AddFile(File f, uint64_t counter) {
  index::Entry e;
  e.Path = f.Path;
  e.Size = f.Size;
  e.Mtime = 1700000000000;
  e.Root = f.Root;
  e.PieceSize = f.PieceSize;
  e.Version[opt_.Device] = counter;
  e.By = opt_.Name;
  std::string text;
  index::AppendEntryJson(text, e);
  std::lock_guard lock(mu_);
  announced_.push_back(std::move(text));
  files_[pcp::FileID(f.Root)] = std::move(f);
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
  auto id = engine::DecodeFileIDMsg(msg);
  if (!id) return;
  std::vector<std::string> hashes;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(*id);
    if (it == files_.end() || it->second.Answer == Answer::kSilent) return;
    hashes = it->second.Hashes;
    if (hashes.empty()) {
      // A claimed file: the list the real holder gave, when it gave one.
      auto b = borrowed_.find(*id);
      if (b == borrowed_.end()) return;
      hashes = b->second;
    }
    if (it->second.Answer == Answer::kBadManifest) {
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
    if (it->second.Answer == Answer::kSilent) return;
    // Piece data is made per answer; the copy leaves out the content only when
    // the answer never sends it.
    f = it->second;
  }
  answered_++;
  if (f.Answer == Answer::kReject) {
    (void)peer->SendControl(engine::EncodePieceReject(m->RequestID, std::string(200000, 'r')));
    return;
  }
  if (answering_.load() >= kMaxAnswering) return;
  answering_++;
  auto self = shared_from_this();
  const bool started =
      answers_.Go([self, peer, f = std::move(f), index = m->Index, id = m->RequestID] {
        self->sendPiece(peer, f, index, id);
        self->answering_--;
      });
  if (!started) answering_--;
}

void Hostile::sendPiece(const std::shared_ptr<room::Peer>& peer, const File& f, int64_t index,
                        uint32_t id) {
  const int64_t off = index * f.PieceSize;
  if (index < 0 || index >= pcp::PieceCount(f.Size, f.PieceSize)) {
    (void)peer->SendControl(engine::EncodePieceReject(id, "unavailable"));
    return;
  }
  const auto n = static_cast<size_t>(std::min(f.PieceSize, f.Size - off));
  std::string data;
  if (f.Answer == Answer::kServe) {
    data = f.Zeros || f.Content.empty() ? std::string(n, '\0')
                                        : f.Content.substr(static_cast<size_t>(off), n);
  } else {
    // Right length, other bytes (the same lie for the same piece every time).
    data = Bytes(HashText(f.Root, opt_.Seed + static_cast<uint64_t>(index)), n);
  }
  size_t announce = n;
  if (f.Answer == Answer::kShortMarker && n > 0) data.resize(--announce);
  if (f.Answer == Answer::kOverflow) data += Bytes(opt_.Seed, pcp::kChunkData);
  auto ctx = base::Context::WithTimeout(life_, kAnswerLimit);
  auto marker = pcp::EncodePieceMarker({"piece", id, static_cast<int64_t>(announce)});
  if (!peer->SendBulkText(ctx, marker)) return;
  for (size_t at = 0; at < data.size(); at += pcp::kChunkData) {
    auto part = std::string_view(data).substr(at, pcp::kChunkData);
    if (!peer->SendBulk(ctx, pcp::FrameChunk(id, part))) return;
  }
  if (f.Answer == Answer::kNoEnd) return;
  (void)peer->SendBulkText(ctx, pcp::EncodePieceMarker({"piece-end", id, 0}));
}

}  // namespace veltrane::hostile
