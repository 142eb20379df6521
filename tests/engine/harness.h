// Test harness for engines: temporary folders, in-memory links between engines
// (mem_link.h), a peer that records what an engine sends, and a running engine
// that stops when it goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/serial.h"
#include "engine/engine.h"
#include "index/folder.h"
#include "index/scan.h"
#include "mem_link.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"
#include "room/peer.h"

namespace veltrane::engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return base::JoinPath(path_, rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

inline std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// Polls cond until it holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A peer whose sends are recorded for the test to read. A test may answer its
// control messages through Respond (called on the sending thread, outside every
// engine lock) and mark it relayed.
class RecordingPeer : public room::Peer {
 public:
  RecordingPeer(std::string id, bool sync = true) : id_(std::move(id)), sync_(sync) {}
  std::string ID() const override { return id_; }
  std::string Name() const override { return "member-" + id_; }
  bool HasCap(std::string_view cap) const override {
    return cap == "files" || (sync_ && cap == "sync/1");
  }
  bool Relayed() const override { return relayed_.load(); }
  base::Status SendControl(std::string_view json) override {
    std::function<void(const std::string&)> respond;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail("the channel is closed");
      sent_.emplace_back(json);
      respond = respond_;
    }
    if (respond) respond(std::string(json));
    return base::Ok();
  }
  base::Status SendBulk(const base::Ctx&, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    bulk_.push_back({false, std::string(bytes)});
    return base::Ok();
  }
  base::Status SendBulkText(const base::Ctx&, std::string_view text) override {
    std::lock_guard lock(mu_);
    bulk_.push_back({true, std::string(text)});
    return base::Ok();
  }

  // The messages sent so far; with type, only those of that type.
  std::vector<std::string> Sent(std::string_view type = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      if (type.empty() || TypeOf(m) == type) out.push_back(m);
    }
    return out;
  }
  // The bulk messages sent so far: (text flag, bytes).
  std::vector<std::pair<bool, std::string>> Bulk() const {
    std::lock_guard lock(mu_);
    return bulk_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
    bulk_.clear();
  }
  void Respond(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    respond_ = std::move(fn);
  }
  void SetRelayed(bool on) { relayed_ = on; }
  // Control messages fail from now on, as they do once a member has left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  bool closed_ = false;
  std::string id_;
  bool sync_;
  std::atomic<bool> relayed_{false};
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::vector<std::pair<bool, std::string>> bulk_;
  std::function<void(const std::string&)> respond_;
};

// Runs an engine on a thread of its own until destroyed.
class Running {
 public:
  explicit Running(std::shared_ptr<Engine> e)
      : ctx_(base::Context::WithCancel(base::Context::Background())), e_(std::move(e)) {
    thread_ = std::thread([this] { result_ = e_->Run(ctx_); });
  }
  ~Running() {
    ctx_->Cancel();
    thread_.join();
  }

 private:
  base::Ctx ctx_;
  std::shared_ptr<Engine> e_;
  base::Status result_;
  std::thread thread_;
};

// A configuration with one folder "f1" named name under dir.
inline Config OneFolder(const TempDir& dir, std::string device, std::string access = "",
                        std::string id = "f1", std::string name = "Docs") {
  Config c;
  c.DeviceID = device;
  c.DeviceName = "dev-" + device;
  c.StateDir = dir / "state";
  c.Folders.push_back({id, name, dir / "sync", {}, access, ""});
  c.Settle = 50ms;
  return c;
}

inline std::shared_ptr<Engine> MustNew(Config c) {
  auto e = Engine::New(std::move(c));
  EXPECT_TRUE(e) << (e ? "" : e.error().Text());
  return e ? *e : nullptr;
}

// A valid live entry with a made-up root (43 characters of c).
inline index::Entry MakeEntry(std::string path, index::Version v, char root = 'Q',
                              int64_t size = 5) {
  index::Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Mtime = 1700000000000;
  e.Root = std::string(43, root);
  e.PieceSize = pcp::kMinPieceSize;
  e.Version = std::move(v);
  e.By = "remote";
  return e;
}

inline index::Entry MakeDeletion(std::string path, index::Version v) {
  index::Entry e;
  e.Path = std::move(path);
  e.Deleted = true;
  e.Version = std::move(v);
  e.By = "remote";
  return e;
}

// A "sync-index" page holding entries.
inline std::string IndexPage(std::string_view folder, const std::vector<index::Entry>& entries,
                             uint64_t seq = 1, bool more = false) {
  std::string out =
      "{\"t\":\"sync-index\",\"folderId\":" + base::JsonQuote(folder) + ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i) out.push_back(',');
    index::AppendEntryJson(out, entries[i]);
  }
  return out + "],\"seq\":" + std::to_string(seq) + ",\"more\":" + (more ? "true" : "false") + "}";
}

inline std::string FoldersMsg(std::string_view device, std::vector<std::string> ids) {
  std::string out = "{\"t\":\"sync-folders\",\"device\":" + base::JsonQuote(device) +
                    ",\"deviceName\":\"remote\",\"folders\":[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i) out.push_back(',');
    out += "{\"folderId\":" + base::JsonQuote(ids[i]) + ",\"name\":\"Docs\"}";
  }
  return out + "]}";
}

// Records a file already in the folder, as a scan would have, in the index file
// of folder id under state, before an engine opens it. A piece_size other than 0
// replaces the one the size gives (a record taken in from a hostile member).
inline void Record(const std::string& state, const std::string& root, const std::string& id,
                   const std::string& rel, index::Version v, int64_t pieceSize = 0) {
  auto f = index::Folder::Open(base::JoinPath(state, "index-" + id + ".json"), id, "Docs");
  ASSERT_TRUE(f);
  auto h = pcp::HashFile(base::JoinPath(root, rel));
  ASSERT_TRUE(h);
  struct stat st {};
  ASSERT_EQ(::stat(base::JoinPath(root, rel).c_str(), &st), 0);
  index::Entry e;
  e.Path = rel;
  e.Size = h->Size;
  e.Mtime = base::TimespecMillis(st.st_mtim);
  e.Root = h->Root;
  e.PieceSize = pieceSize ? pieceSize : h->PieceSize;
  e.Version = std::move(v);
  e.By = "local";
  (*f)->Put(e, e.Mtime);
  ASSERT_TRUE((*f)->Save());
  // A scan leaves its marker at the root of a folder it has taken in.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(root, index::kRootMarker), "", 0644));
}

// Writes a file into the folder and records it (Record).
inline void Seed(const std::string& state, const std::string& root, const std::string& id,
                 const std::string& rel, std::string_view content, index::Version v) {
  WriteFile(base::JoinPath(root, rel), content);
  Record(state, root, id, rel, std::move(v));
}

// Writes size bytes of seeded pseudo-random content to path.
inline void WriteRandom(const std::string& path, int64_t size, uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(WriteRandomFile(path, size, seed)) << path;
}

// True when two files hold the same bytes.
inline bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!fs::exists(a, ec) || !fs::exists(b, ec) || fs::file_size(a) != fs::file_size(b)) {
    return false;
  }
  auto ha = pcp::HashFile(a), hb = pcp::HashFile(b);
  return ha && hb && ha->Root == hb->Root;
}

// The engine's index of a folder as it answers a member that asks from the start.
inline std::map<std::string, index::Entry> IndexOf(Engine& e, std::string_view folder) {
  static std::atomic<int> n{0};
  auto probe = std::make_shared<RecordingPeer>("probe-" + std::to_string(n++));
  e.OnPeerReady(probe);
  e.OnControl(
      probe, "sync-index-request",
      "{\"t\":\"sync-index-request\",\"folderId\":" + base::JsonQuote(folder) + ",\"since\":0}");
  // A long answer goes out on a task of its own: its last page has more false.
  (void)WaitFor([&] {
    auto pages = probe->Sent("sync-index");
    return !pages.empty() && pages.back().find("\"more\":false") != std::string::npos;
  });
  e.OnPeerGone(probe);
  std::map<std::string, index::Entry> out;
  for (const auto& page : probe->Sent("sync-index")) {
    auto j = base::ParseJson(page);
    for (const auto& obj : (*j)["entries"]) {
      auto entry = index::DecodeEntry(obj);
      if (entry) out[entry->Path] = *entry;
    }
  }
  return out;
}

// A shell that records its calls as "coming <path>", "gone <path>", ...
class RecordingShell : public Shell {
 public:
  void Coming(const FolderConfig&, const std::string& full, int64_t, int64_t) override {
    add("coming " + full);
  }
  void Gone(const FolderConfig&, const std::string& full) override { add("gone " + full); }
  base::Status Prepare(const FolderConfig&) override { return base::Ok(); }
  void Synced(const FolderConfig&, const std::string& full, bool in) override {
    add(std::string(in ? "synced " : "unsynced ") + full);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A log handler that keeps every record as one line of text.
class LogCapture : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(base::TextHandler::Format(r));
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool Has(std::string_view a, std::string_view b = "") {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count(std::string_view a, std::string_view b = "") {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace veltrane::engine::testing
