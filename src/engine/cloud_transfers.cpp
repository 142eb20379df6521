// Transfers through the storage bucket: this device fetching from its own bucket
// or through read links that a relayed holder hands out, and the mailbox through
// which a web page that is only reachable through the relay uploads a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "base/safe_fs.h"
#include "engine/cloud_messages.h"
#include "engine/part_file.h"
#include "engine/swarm.h"
#include "engine/transfers.h"
#include "pcp/digest.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

constexpr auto kReadLinkLife = 72h;
constexpr auto kWriteLinkLife = 1h;
constexpr auto kLinkWait = 8s;
constexpr auto kLinkReuse = 1h;  // a cached link is used while it holds this much longer
constexpr auto kAskEvery = 10min;
// How long the pages given a write link may report on their upload.
constexpr auto kAskedFor = 2h;
constexpr auto kFailedFor = 1h;
constexpr auto kStorageWait = 10min;
constexpr size_t kMaxManifest = 1048576;
constexpr size_t kMaxLinks = 256;
// Tasks answering "cloud-request" at once; further requests wait for a later ask.
constexpr int kMaxLinkTasks = 8;

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A sink that appends into out and refuses more than limit bytes.
bucket::Sink IntoString(std::string& out, size_t limit) {
  return [&out, limit](std::span<const char> data) -> base::Status {
    if (out.size() + data.size() > limit) {
      return base::Fail("storage answered more than asked for", base::ErrorKind::kInvalid);
    }
    out.append(data.data(), data.size());
    return base::Ok();
  };
}

}  // namespace

// Content that is not what was announced: errors of kind kInvalid.
base::Error PieceListMismatch() {
  return base::Error("the piece list in storage does not match the file",
                     base::ErrorKind::kInvalid);
}
base::Error MailboxMismatch() {
  return base::Error("the upload in storage is not the announced file", base::ErrorKind::kInvalid);
}

// --- Handlers ---------------------------------------------------------------

void Transfers::onCloudRequest(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  if (!cloud() || !cloud()->Client()) return;
  auto id = DecodeCloudFileID(msg);
  if (!id) return;
  {
    base::MutexLock lock(mu_);
    if (linkTasks_ >= kMaxLinkTasks) return;
    linkTasks_++;
  }
  auto answer = [this, peer, fid = std::move(*id)] {
    auto ctx = base::Context::WithTimeout(life_, 15s);
    if (auto key = cloud()->StoredObject(ctx, fid)) {
      auto life = std::chrono::duration_cast<std::chrono::seconds>(kReadLinkLife);
      auto now = std::chrono::system_clock::now();
      // A share link's engine gives no link that outlives the share link.
      if (hooks_.LinksUntil) {
        const int64_t until = hooks_.LinksUntil();
        if (until > 0) {
          auto left = std::chrono::milliseconds(until - UnixMs(now));
          life = std::min(life, std::chrono::duration_cast<std::chrono::seconds>(left));
        }
      }
      if (life.count() > 0) {
        const auto& c = *cloud()->Client();
        CloudSourceMsg m{fid, c.Presign("GET", *key, life),
                         c.Presign("GET", cloud()->ManifestKey(fid), life), UnixMs(now + life)};
        (void)peer->Peer->SendControl(EncodeCloudSource(m));
      }
    }
    base::MutexLock lock(mu_);
    linkTasks_--;
  };
  if (!serving_.Go(answer)) {
    base::MutexLock lock(mu_);
    linkTasks_--;
  }
}

void Transfers::onCloudSource(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto m = DecodeCloudSource(msg);
  if (!m) return;
  std::shared_ptr<base::BoundedQueue<CloudSourceMsg>> wait;
  {
    base::MutexLock lock(mu_);
    // Only answers to a request of ours, from a member asked: no member can plant
    // links to any host, also not while a request for the file is out.
    auto it = linkWaits_.find(m->FileID);
    if (it == linkWaits_.end() || !it->second.Asked.contains(peer->Peer->ID())) return;
    wait = it->second.Queue;
    if (links_.size() >= kMaxLinks && !links_.contains(m->FileID)) {
      auto oldest = std::min_element(
          links_.begin(), links_.end(),
          [](const auto& a, const auto& b) { return a.second.Expires < b.second.Expires; });
      links_.erase(oldest);
    }
    links_[m->FileID] = *m;
  }
  wait->Offer(*m);
}

bool Transfers::askedPage(const std::string& fileID, const std::string& peerID) const {
  auto it = putAsked_.find(fileID);
  return it != putAsked_.end() && it->second.Pages.contains(peerID);
}

std::optional<int64_t> Transfers::waitsFrom(const std::string& fileID,
                                            const std::shared_ptr<PeerState>& peer) const {
  std::optional<index::Entry> wanted;
  {
    base::MutexLock lock(mu_);
    for (const auto& [k, j] : jobs_) {
      if (!j.Entry.Deleted && pcp::FileID(j.Entry.Root) == fileID) {
        wanted = j.Entry;
        break;
      }
    }
  }
  if (!wanted || !hooks_.Peers->BrowserHolds(*peer, wanted->Root, fileID)) return std::nullopt;
  return wanted->Size;
}

void Transfers::onCloudPutRequest(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  if (!cloud() || !cloud()->Client()) return;
  auto m = DecodeCloudPutRequest(msg);
  if (!m) return;
  // A write link only for a file this device waits for from that very page: no
  // page (and no visitor of a read-only link) can fill the bucket with anything.
  // The link holds the size of the file waited for, whatever size the page asks.
  auto size = waitsFrom(m->FileID, peer);
  if (!size || *size > kMaxMailboxSize) return;
  auto url = presignPut(m->FileID, *size);
  {
    base::MutexLock lock(mu_);
    auto& asked = putAsked_[m->FileID];
    asked.Touched = base::Clock::now();
    asked.Pages.insert(peer->Peer->ID());
  }
  (void)peer->Peer->SendControl(EncodeCloudPut(m->FileID, url));
}

std::string Transfers::presignPut(const std::string& fileID, int64_t size) {
  const std::string key = cloud()->IncomingKey(fileID);
  cloud()->Handed(fileID);
  return cloud()->Client()->Presign(
      "PUT", key, std::chrono::duration_cast<std::chrono::seconds>(kWriteLinkLife),
      {{"content-length", std::to_string(size)}});
}

void Transfers::onCloudPutDone(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  if (!cloud() || !cloud()->Client()) return;
  auto id = DecodeCloudFileID(msg);
  if (!id) return;
  {
    base::MutexLock lock(mu_);
    if (!askedPage(*id, peer->Peer->ID())) return;
  }
  cloud()->AddIncoming(*id);
  Kick();
}

void Transfers::onCloudPutFailed(const std::shared_ptr<PeerState>& peer, std::string_view msg) {
  auto id = DecodeCloudFileID(msg);
  if (!id) return;
  {
    base::MutexLock lock(mu_);
    if (!askedPage(*id, peer->Peer->ID())) return;
    putFailedAt_[*id] = base::Clock::now();
  }
  Kick();
}

// --- The requesting side ----------------------------------------------------

void Transfers::askPut(const std::vector<std::shared_ptr<PeerState>>& pages,
                       const std::string& fileID, int64_t size) {
  if (size > kMaxMailboxSize || !cloud() || !cloud()->Client()) return;
  const auto now = base::Clock::now();
  {
    base::MutexLock lock(mu_);
    std::erase_if(putAsked_, [&](const auto& kv) { return now - kv.second.Touched >= kAskedFor; });
    auto& asked = putAsked_[fileID];
    asked.Touched = now;
    if (asked.At != base::TimePoint{} && now - asked.At < kAskEvery) return;
    asked.At = now;
    for (const auto& p : pages) asked.Pages.insert(p->Peer->ID());
  }
  const std::string msg = EncodeCloudPut(fileID, presignPut(fileID, size));
  for (const auto& p : pages) (void)p->Peer->SendControl(msg);
}

bool Transfers::putFailed(const std::string& fileID) {
  base::MutexLock lock(mu_);
  const auto now = base::Clock::now();
  std::erase_if(putFailedAt_, [&](const auto& kv) { return now - kv.second >= kFailedFor; });
  return putFailedAt_.contains(fileID);
}

bool Transfers::storageWaiting(const std::string& fileID) {
  base::MutexLock lock(mu_);
  const auto now = base::Clock::now();
  auto [it, fresh] = storageWait_.try_emplace(fileID, now);
  if (storageWait_.size() > 4096) {
    std::erase_if(storageWait_, [&](const auto& kv) { return now - kv.second >= 24h; });
  }
  return now - it->second < kStorageWait;
}

base::Result<std::vector<std::string>> Transfers::manifestFrom(std::string_view body,
                                                               const index::Entry& entry) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object() || !j->contains("hashes") || !(*j)["hashes"].is_array()) {
    return base::Fail(PieceListMismatch());
  }
  std::vector<std::string> hashes;
  for (const auto& h : (*j)["hashes"]) {
    if (!h.is_string()) return base::Fail(PieceListMismatch());
    hashes.push_back(h.get<std::string>());
  }
  auto root = pcp::Root(hashes);
  if (!root || *root != entry.Root ||
      static_cast<int64_t>(hashes.size()) != pcp::PieceCount(entry.Size, entry.PieceSize)) {
    return base::Fail(PieceListMismatch());
  }
  return hashes;
}

std::optional<std::vector<std::string>> Transfers::hashesFromAnywhere(const base::Ctx& ctx,
                                                                      const std::string& fileID,
                                                                      const index::Entry& entry) {
  if (cloud() && cloud()->Client()) {
    std::string body;
    auto st = cloud()->Client()->Get(ctx, cloud()->ManifestKey(fileID), 0, -1,
                                     IntoString(body, kMaxManifest));
    if (st) {
      if (auto h = manifestFrom(body, entry)) return std::move(*h);
    }
  }
  for (const auto& p : Sources(entry.Root)) {
    if (ctx->Done()) break;
    auto list = pieces_.RequestManifest(ctx, p, fileID);
    if (!list) continue;
    auto root = pcp::Root(*list);
    if (root && *root == entry.Root) return std::move(*list);
  }
  return std::nullopt;
}

std::optional<CloudSourceMsg> Transfers::cloudLink(
    const base::Ctx& ctx, const std::vector<std::shared_ptr<PeerState>>& members,
    const std::string& fileID) {
  auto wait = std::make_shared<base::BoundedQueue<CloudSourceMsg>>(1);
  {
    base::MutexLock lock(mu_);
    auto it = links_.find(fileID);
    const int64_t soon = UnixMs(std::chrono::system_clock::now() + kLinkReuse);
    if (it != links_.end() && it->second.Expires > soon) return it->second;
    auto& w = linkWaits_[fileID];
    w.Queue = wait;
    w.Asked.clear();
    for (const auto& p : members) w.Asked.insert(p->Peer->ID());
  }
  const std::string msg = EncodeCloudRequest(fileID);
  for (const auto& p : members) (void)p->Peer->SendControl(msg);
  auto until = base::Context::WithTimeout(ctx, kLinkWait);
  auto got = wait->Pop(until);
  base::MutexLock lock(mu_);
  if (auto it = linkWaits_.find(fileID); it != linkWaits_.end() && it->second.Queue == wait) {
    linkWaits_.erase(it);
  }
  return got;
}

base::Status Transfers::rangeDownload(const base::Ctx& ctx, const RangeFetch& fetch,
                                      std::vector<std::string> hashes, const FolderState& folder,
                                      const std::string& partRel, const index::Entry& entry) {
  Download s;
  s.Ctx = ctx;
  s.Entry = entry;
  s.FileID = pcp::FileID(entry.Root);
  s.Count = pcp::PieceCount(entry.Size, entry.PieceSize);
  s.Hashes = std::move(hashes);
  s.PartFull = folder.Full(partRel);
  s.Folder = &folder;
  if (auto st = swarm_.OpenPartial(s, folder, partRel); !st) return base::Fail(st.error());
  // No worker shares this download: the pieces held are kept here.
  std::vector<uint8_t> held;
  {
    base::MutexLock lock(s.Mu);
    held = std::move(s.Held);
  }
  std::string buf;
  for (int64_t i = 0; i < s.Count; i++) {
    if (held[static_cast<size_t>(i)]) continue;
    if (ctx->Done()) {
      swarm_.Remember(s.PartFull, entry.Root, held);
      return base::Fail(ctx->Err());
    }
    const int64_t off = i * entry.PieceSize;
    const int64_t n = std::min(entry.PieceSize, entry.Size - off);
    buf.clear();
    buf.reserve(static_cast<size_t>(n));
    base::Status st = fetch(ctx, off, n, IntoString(buf, static_cast<size_t>(n)));
    if (st && static_cast<int64_t>(buf.size()) != n) {
      st = base::Fail("storage answered a short piece", base::ErrorKind::kInvalid);
    }
    if (st && !s.Matches(i, buf)) {
      st = base::Fail("piece " + std::to_string(i) + " from storage does not match its hash",
                      base::ErrorKind::kInvalid);
    }
    if (st) st = WriteAt(s.File.Get(), buf, off);
    if (!st) {
      swarm_.Remember(s.PartFull, entry.Root, held);
      return st;
    }
    held[static_cast<size_t>(i)] = 1;
    folder.Received += n;
    base::MutexLock progress(mu_);
    progressLocked(key(folder.Cfg.ID, entry.Path), n);
  }
  swarm_.Remember(s.PartFull, "", {});
  if (::fsync(s.File.Get()) != 0) return base::FailErrno("flush part file", errno);
  return base::Ok();
}

std::pair<bool, base::Status> Transfers::fromOwnStorage(const base::Ctx& ctx,
                                                        const std::shared_ptr<FolderState>& folder,
                                                        const std::string& partRel,
                                                        const index::Entry& entry) {
  if (!cloud() || !cloud()->Client()) return {false, base::Ok()};
  auto& client = *cloud()->Client();
  const std::string fid = pcp::FileID(entry.Root);
  const bool mailbox = cloud()->IsIncoming(fid);
  std::string key;
  if (mailbox) {
    key = cloud()->IncomingKey(fid);
  } else {
    key = cloud()->ObjectKey(folder->Cfg, entry.Path);
    auto head = client.Head(ctx, key);
    if (!head) return {false, base::Ok()};
    auto it = head->Meta.find("root");
    if (it == head->Meta.end() || it->second != entry.Root) return {false, base::Ok()};
  }

  base::Status st;
  if (auto hashes = hashesFromAnywhere(ctx, fid, entry)) {
    RangeFetch fetch = [&](const base::Ctx& c, int64_t off, int64_t n, const bucket::Sink& sink) {
      return client.Get(c, key, off, n, sink);
    };
    st = rangeDownload(ctx, fetch, std::move(*hashes), *folder, partRel, entry);
  } else {
    st = wholeDownload(ctx, key, *folder, partRel, entry);
  }
  if (!st) {
    // A mailbox upload that is not the announced file is dropped with its mark:
    // it would only be read again and again (a page may upload it anew).
    if (mailbox && !ctx->Done() && st.error().Is(base::ErrorKind::kInvalid)) dropMailbox(fid);
    return {false, st};
  }
  if (mailbox) dropMailbox(fid);
  return {true, base::Ok()};
}

base::Status Transfers::wholeDownload(const base::Ctx& ctx, const std::string& key,
                                      const FolderState& folder, const std::string& partRel,
                                      const index::Entry& entry) {
  auto fd = base::OpenFileBeneath(folder.Cfg.Path, partRel, O_RDWR | O_CREAT | O_TRUNC,
                                  PartModeFor(entry.Mode, 0666));
  if (!fd) return base::Fail(fd.error());
  int64_t written = 0;
  // Never more than the announced size: a bigger object is not this file.
  auto sink = [&](std::span<const char> data) -> base::Status {
    if (written + static_cast<int64_t>(data.size()) > entry.Size)
      return base::Fail(MailboxMismatch());
    if (auto st = WriteAt(fd->Get(), std::string_view(data.data(), data.size()), written); !st) {
      return st;
    }
    written += static_cast<int64_t>(data.size());
    return base::Ok();
  };
  auto st = cloud()->Client()->Get(ctx, key, 0, -1, sink);
  if (st && ::fsync(fd->Get()) != 0) st = base::FailErrno("flush part file", errno);
  if (st) {
    auto h = pcp::HashFd(fd->Get(), written, ctx.get());
    if (!h || h->Root != entry.Root || written != entry.Size) st = base::Fail(MailboxMismatch());
  }
  fd->Reset(-1);
  if (!st) (void)base::RemoveBeneath(folder.Cfg.Path, partRel);
  return st;
}

void Transfers::dropMailbox(const std::string& fileID) {
  cloud()->RemoveIncoming(fileID);
  auto key = cloud()->IncomingKey(fileID);
  auto client = cloud()->Client();
  serving_.Go([client, key] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
    (void)client->Delete(ctx, key);
  });
}

std::pair<bool, base::Status> Transfers::fromLinkedStorage(
    const base::Ctx& ctx, const std::vector<std::shared_ptr<PeerState>>& relayed,
    const std::shared_ptr<FolderState>& folder, const std::string& partRel,
    const index::Entry& entry) {
  auto link = cloudLink(ctx, relayed, pcp::FileID(entry.Root));
  if (!link) return {false, base::Ok()};
  std::string body;
  if (auto st = bucket::GetLink(ctx, link->Manifest, 0, -1, IntoString(body, kMaxManifest)); !st) {
    return {false, st};
  }
  auto hashes = manifestFrom(body, entry);
  if (!hashes) return {false, base::Fail(hashes.error())};
  RangeFetch fetch = [url = link->Url](const base::Ctx& c, int64_t off, int64_t n,
                                       const bucket::Sink& sink) {
    return bucket::GetLink(c, url, off, n, sink);
  };
  auto st = rangeDownload(ctx, fetch, std::move(*hashes), *folder, partRel, entry);
  if (!st) return {false, st};
  return {true, base::Ok()};
}

}  // namespace veltrane::engine
