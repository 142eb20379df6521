// The storage mirror of one engine: how long a folder takes to be stored in a
// bucket once it is indexed.
//   mirror_bench <folder> <state dir> <endpoint> <bucket> <access key> <secret key>
// Indexes the folder first (not timed), then starts an engine with the bucket and
// prints "mirror <seconds> s cpu <seconds> s files <n>" once every file is stored.
//
// What one change costs a mirror whose folder is stored already:
//   mirror_bench --change <records> <dir> <endpoint> <bucket> <access key> <secret key>
// Makes an index of that many records in memory and a state file that has them all
// stored, runs the pass of the start, then changes one file and prints
// "change cpu <seconds> s written <bytes> records <n>" for the pass after it
// (written: what the process had the storage layer write).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "bucket/client.h"
#include "engine/cloud_mirror.h"
#include "engine/engine.h"
#include "pcp/digest.h"

namespace {

using namespace veltrane;
using namespace std::chrono_literals;

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

engine::Config Config(const std::string& folder, const std::string& state) {
  engine::Config c;
  c.DeviceID = "bench";
  c.DeviceName = "bench";
  c.StateDir = state;
  c.Folders.push_back({"benchfolder", "data", folder, {}, "", ""});
  return c;
}

// Runs e until done() holds (checked every 20 ms); false after limit.
template <typename F>
bool RunUntil(const std::shared_ptr<engine::Engine>& e, F done, std::chrono::seconds limit) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { (void)e->Run(ctx); });
  auto end = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (std::chrono::steady_clock::now() < end && !(ok = done()))
    std::this_thread::sleep_for(20ms);
  ctx->Cancel();
  t.join();
  return ok;
}

// Bytes this process had the storage layer write so far (/proc/self/io).
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v) {
    if (key == "write_bytes:") return v;
  }
  return -1;
}

int Change(char** argv) {
  const int64_t n = std::stoll(argv[2]);
  const std::string dir = argv[3], state = base::JoinPath(dir, "state");
  const std::string data = base::JoinPath(dir, "data");
  auto client = bucket::Client::New({argv[4], "", argv[5], "", argv[6], argv[7]});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  if (!base::MkdirAll(data) || !base::MkdirAll(state)) return std::fprintf(stderr, "mkdir\n"), 1;
  auto index = index::Folder::Open(base::JoinPath(state, "index-bench.json"), "bench", "data");
  if (!index) return std::fprintf(stderr, "%s\n", index.error().Text().c_str()), 1;
  auto f = std::make_shared<engine::FolderState>();
  f->Cfg = {"bench", "data", data, {}, "", ""};
  f->Index = *index;
  // Every record stored already, as the state file of an earlier run says.
  base::OrderedJson j;
  const auto& c = (*client)->Configuration();
  j["bucket"] = c.Endpoint + " " + c.Bucket + " " + c.Prefix;
  j["files"] = base::OrderedJson::object();
  for (int64_t i = 0; i < n; i++) {
    index::Entry e;
    e.Path = "dir" + std::to_string(i / 1000) + "/file" + std::to_string(i) + ".txt";
    e.Size = 100;
    e.Mtime = 1700000000000;
    e.Root = pcp::PieceHash(e.Path);
    e.PieceSize = 1 << 16;
    e.Version = {{"bench", static_cast<uint64_t>(i + 1)}};
    (*index)->Put(e, e.Mtime);
    j["files"][e.Path] = e.Root;
  }
  if (!base::WriteFileAtomic(base::JoinPath(state, "cloud-bench.json"), j.dump())) return 1;
  engine::CloudMirror::Hooks h;
  h.Folders = [f] { return std::vector<std::shared_ptr<engine::FolderState>>{f}; };
  h.HashesFor = [](const std::string&) { return std::nullopt; };
  h.UnchangedOnDisk = [](const engine::FolderState&, const std::optional<index::Record>&) {
    return true;
  };
  h.StateDir = state;
  engine::CloudMirror mirror(*client, true, std::move(h));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 600s);
  mirror.Pass(ctx);  // the pass of the start: every record looked at once
  if (auto s = mirror.Status(); s.Stored != n) {
    return std::fprintf(stderr, "not all stored: %lld %s\n", static_cast<long long>(s.Stored),
                        s.Error.c_str()),
           1;
  }

  const std::string rel = "dir0/file0.txt";
  if (!base::MkdirAll(base::JoinPath(data, "dir0"))) return 1;
  if (!base::WriteFileAtomic(base::JoinPath(data, rel), "changed content", 0644)) return 1;
  auto hash = pcp::HashFile(base::JoinPath(data, rel));
  if (!hash) return 1;
  index::Entry e;
  e.Path = rel;
  e.Size = hash->Size;
  e.Mtime = 1800000000000;
  e.Root = hash->Root;
  e.PieceSize = hash->PieceSize;
  e.Version = {{"bench", static_cast<uint64_t>(n + 1)}};
  (*index)->Put(e, e.Mtime);

  const double cpu0 = CpuSeconds();
  const int64_t w0 = WrittenBytes();
  mirror.Pass(ctx);
  const double cpu = CpuSeconds() - cpu0;
  const int64_t written = WrittenBytes() - w0;
  auto st = mirror.Status();
  if (st.Stored != n || !st.Error.empty()) {
    return std::fprintf(stderr, "the change was not stored: %s\n", st.Error.c_str()), 1;
  }
  std::printf("change cpu %.3f s written %lld records %lld\n", cpu, static_cast<long long>(written),
              static_cast<long long>(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--change") return Change(argv);
  if (argc != 7) {
    std::fprintf(
        stderr,
        "usage: mirror_bench <folder> <state> <endpoint> <bucket> <key> <secret>\n"
        "       mirror_bench --change <records> <dir> <endpoint> <bucket> <key> <secret>\n");
    return 2;
  }
  const std::string folder = argv[1], state = argv[2];
  int64_t files = 0;
  {
    auto e = engine::Engine::New(Config(folder, state));
    if (!e) return std::fprintf(stderr, "%s\n", e.error().Text().c_str()), 1;
    // Indexed when the count stops growing for a second.
    int64_t last = -1;
    auto since = std::chrono::steady_clock::now();
    RunUntil(
        *e,
        [&] {
          int64_t n = (*e)->Status().Folders.at(0).Files;
          auto now = std::chrono::steady_clock::now();
          if (n != last) last = n, since = now;
          return n > 0 && now - since > 1s;
        },
        600s);
    files = last;
  }
  auto client = bucket::Client::New({argv[3], "", argv[4], "", argv[5], argv[6]});
  if (!client) return std::fprintf(stderr, "%s\n", client.error().Text().c_str()), 1;
  auto cfg = Config(folder, state);
  cfg.Cloud = *client;
  cfg.CloudUpload = true;
  auto e = engine::Engine::New(cfg);
  if (!e) return std::fprintf(stderr, "%s\n", e.error().Text().c_str()), 1;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = RunUntil(
      *e,
      [&] {
        auto c = (*e)->Status().Cloud;
        return c.Stored == files && c.Pending == 0;
      },
      1800s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto c = (*e)->Status().Cloud;
  if (!ok) {
    std::fprintf(stderr, "not stored: %lld of %lld, error %s\n", static_cast<long long>(c.Stored),
                 static_cast<long long>(files), c.Error.c_str());
    return 1;
  }
  std::printf("mirror %.2f s cpu %.2f s files %lld\n", secs, CpuSeconds() - cpu0,
              static_cast<long long>(files));
  return 0;
}
