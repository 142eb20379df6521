// The modes' shared sending, the modes whose messages are not what they say, and
// the table of modes.
#include "hostile_modes.h"

#include <thread>

#include "base/json.h"
#include "engine/messages.h"
#include "engine/piece_messages.h"
#include "index/path.h"
#include "pcp/digest.h"
#include "pcp/framing.h"

namespace veltrane::hostile {

using namespace std::chrono_literals;

std::string EntryText(const index::Entry& e) {
  std::string out;
  index::AppendEntryJson(out, e);
  return out;
}

// The folders the victims offered (each once).
std::vector<std::string> Folders(const Hostile& h) {
  std::set<std::string> ids;
  for (const auto& v : h.Victims()) ids.insert(v.Folders.begin(), v.Folders.end());
  return {ids.begin(), ids.end()};
}

// The victims' files: folder-less, each path once.
std::map<std::string, index::Entry> HonestFiles(const Hostile& h) {
  std::map<std::string, index::Entry> out;
  for (const auto& v : h.Victims()) {
    for (const auto& [folder, files] : v.Files) out.insert(files.begin(), files.end());
  }
  return out;
}

// Runs round every pause until ctx ends (at least once).
void Rounds(const base::Ctx& ctx, std::chrono::milliseconds pause,
            const std::function<void()>& round) {
  do {
    round();
  } while (ctx->Sleep(pause));
}

// Calls send(i) rate times a second until ctx ends, in bursts of a millisecond's worth.
void Flood(const base::Ctx& ctx, int rate, const std::function<void(uint64_t)>& send) {
  const auto start = base::Clock::now();
  uint64_t i = 0;
  while (!ctx->Done()) {
    const auto due = static_cast<uint64_t>(
        std::chrono::duration<double>(base::Clock::now() - start).count() * rate);
    while (i < due && !ctx->Done()) send(i++);
    std::this_thread::sleep_for(1ms);
  }
}

// Pages of one entry each and one page of all, for every folder.
void SendEntries(Hostile& h, const Msgs& entries, Tally& t) {
  for (const auto& folder : Folders(h)) {
    for (const auto& e : entries) h.SendAll(h.Page(folder, {e}, false), t);
    h.SendAll(h.Page(folder, entries, false), t);
  }
}

index::Entry Entry(const Hostile& h, const std::string& path, const File& f, uint64_t counter) {
  index::Entry e;
  e.Path = path;
  e.Size = f.Size;
  e.Mtime = 1700000000000;
  e.Root = f.Root;
  e.PieceSize = f.PieceSize;
  e.Version[h.Opts().Device] = counter;
  e.By = h.Opts().Name;
  return e;
}

index::Entry Tombstone(const Hostile& h, const std::string& path, uint64_t counter) {
  index::Entry e;
  e.Path = path;
  e.Deleted = true;
  e.Mtime = 1700000000000;
  e.Version[h.Opts().Device] = counter;
  e.By = h.Opts().Name;
  return e;
}

namespace {

std::string Fill(std::string_view folder, const std::string& prefix, size_t size) {
  return "{\"t\":\"" + prefix + "\",\"folderId\":" + base::JsonQuote(folder) + ",\"pad\":\"" +
         std::string(size, 'p') + "\"}";
}

// ---- malformed and oversized ----

}  // namespace

void MalformedControl(Hostile& h, const base::Ctx& ctx, Tally& t) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  Msgs msgs = {"",
               "not json",
               "{",
               "[]",
               "[1,2,3]",
               "null",
               "42",
               "\"text\"",
               R"({"t":5})",
               R"({"t":null})",
               R"({"t":""})",
               R"({"t":"sync-index"})",
               R"({"t":"sync-folders"})",
               R"({"t":"sync-folders","device":"","folders":[]})",
               R"({"t":"sync-folders","device":"d","folders":"x"})",
               R"({"t":"sync-folders","device":"d","folders":[5]})",
               R"({"t":"sync-folders","device":{"a":1}})",
               R"({"t":"manifest-request"})",
               R"({"t":"manifest-request","fileId":[]})",
               R"({"t":"manifest","fileId":"s0","hashes":[1]})",
               R"({"t":"piece-request","fileId":"x","index":"0","requestId":1})",
               R"({"t":"piece-request","fileId":"x","index":0,"requestId":-1})",
               R"({"t":"piece-reject","requestId":"x"})",
               R"({"t":"have","fileId":"","all":true})",
               R"({"t":"have","fileId":"x","pieces":[1.5]})",
               R"({"t":"have","fileId":"x","pieces":"all"})",
               R"({"t":"cloud-config"})",
               R"({"t":"cloud-request","fileId":5})",
               R"({"t":"cloud-source"})",
               R"({"t":"cloud-put-request"})",
               R"({"t":"cloud-put-done","fileId":"x"})",
               R"({"t":"cloud-put-failed"})",
               R"({"t":"hello"})",
               R"({"t":"hello","protocol":"pcp","caps":"all"})",
               deep,
               R"({"t":"sync-index","x":)" + deep + "}",
               "{\"t\":\"sync-index\",\"folderId\":\"\xff\xfe\"}",
               R"({"t":"sync-index","folderId":"\ud800"})",
               R"({"t":"sync-index","t":"sync-folders"})"};
  for (const auto& f : Folders(h)) {
    const std::string q = base::JsonQuote(f);
    for (const std::string body :
         {R"("folderId":5)", R"("entries":{})", R"("entries":[1,2])",
          R"("entries":[{"path":"x","version":"v"}])",
          R"("entries":[{"path":"x","version":{"d":-1}}])",
          R"("entries":[{"path":"x","size":"1"}])", R"("seq":-1)", R"("seq":1.5)", R"("seq":1e400)",
          R"("seq":18446744073709551616)", R"("more":"no")"}) {
      msgs.push_back(R"({"t":"sync-index","folderId":)" + q + "," + body + "}");
    }
    msgs.push_back(R"({"t":"sync-changed","folderId":)" + q + R"(,"seq":"9"})");
    msgs.push_back(R"({"t":"sync-incoming","folderId":)" + q + R"(,"files":[{"path":5}]})");
    msgs.push_back(R"({"t":"sync-incoming","folderId":)" + q +
                   R"(,"files":[{"path":"a","size":-5}]})");
    msgs.push_back(R"({"t":"sync-index-request","folderId":)" + q + R"(,"since":-1})");
  }
  const Msgs bulkText = {"",
                         "{",
                         R"({"t":"piece","requestId":1,"size":-5})",
                         R"({"t":"piece","requestId":4294967296})",
                         R"({"t":"piece-end"})",
                         R"({"t":"other"})",
                         deep};
  const Msgs bulkBinary = {"", "x", std::string(3, '\0'),
                           h.MakeFile("x", 1000, Answer::kServe).Content};
  Rounds(ctx, 200ms, [&] {
    for (const auto& m : msgs) h.SendAll(m, t);
    for (const auto& m : bulkText) h.SendBulkAll(ctx, m, true, t);
    for (const auto& m : bulkBinary) h.SendBulkAll(ctx, m, false, t);
  });
}

void OversizedControl(Hostile& h, const base::Ctx& ctx, Tally& t) {
  constexpr size_t kLimit = 245760;  // the largest control message a member sends
  Msgs msgs;
  for (const auto& folder : Folders(h)) {
    // Entries with paths of the longest clean length, one beyond it, and huge fields.
    Msgs entries;
    File f = h.MakeFile("hostile/oversized", 10, Answer::kSilent);
    size_t bytes = 0;
    for (int i = 0; bytes < kLimit - 2000; i++) {
      std::string path = "hostile/long/" + std::to_string(i) + "-";
      path += std::string(index::kMaxPathBytes - path.size() + (i % 2), 'L');
      auto e = Entry(h, path, f);
      if (i % 7 == 0) e.By = std::string(3000, 'b');
      entries.push_back(EntryText(e));
      bytes += entries.back().size() + 1;
    }
    entries.pop_back();
    msgs.push_back(h.Page(folder, entries, false));
    std::string incoming =
        R"({"t":"sync-incoming","folderId":)" + base::JsonQuote(folder) + R"(,"files":[)";
    for (int i = 0; i < 1001; i++) {
      incoming += std::string(i ? "," : "") + R"({"path":"hostile/incoming/)" +
                  std::string(180, 'i') + std::to_string(i) + R"(","size":1})";
    }
    msgs.push_back(incoming + "]}");
    msgs.push_back(Fill(folder, "sync-changed", kLimit - 100));
    msgs.push_back(Fill(folder, "sync-index-request", kLimit - 100));
  }
  std::string folders = R"({"t":"sync-folders","device":)" + base::JsonQuote(h.Opts().Device) +
                        R"(,"deviceName":"x","folders":[)";
  for (int i = 0; i < 65; i++) {
    folders += std::string(i ? "," : "") + R"({"folderId":"hf-over-)" + std::to_string(i) +
               R"(","name":")" + std::string(3000, 'n') + "\"}";
  }
  msgs.push_back(folders + "]}");
  std::vector<std::string> hashes(5000, pcp::PieceHash("x"));
  msgs.push_back(engine::EncodeManifest("s0000000000000000000000000000000000000000", hashes));
  std::string have = R"({"t":"have","fileId":"sbig","pieces":[)";
  for (int i = 0; i < 30000; i++) have += (i ? "," : "") + std::to_string(i);
  msgs.push_back(have + "]}");
  msgs.push_back(engine::EncodePieceReject(7, std::string(kLimit - 100, 'r')));
  msgs.push_back(R"({"t":"cloud-config","pad":")" + std::string(kLimit - 100, 'c') + "\"}");
  msgs.push_back(R"({"t":"x","pad":")" + std::string(kLimit - 21, 'x') +
                 "\"}");  // exactly the limit
  msgs.push_back(R"({"t":"x","pad":")" + std::string(kLimit - 20, 'x') + "\"}");  // one beyond
  const std::string bigText =
      R"({"t":"piece","requestId":1,"size":1,"pad":")" + std::string(262000, 'p') + "\"}";
  const std::string bigChunk = pcp::FrameChunk(1, std::string(262140, 'c'));
  const std::string tooBig(262145, 'z');  // beyond what the victims accept
  Rounds(ctx, 500ms, [&] {
    for (const auto& m : msgs) h.SendAll(m, t);
    h.SendBulkAll(ctx, bigText, true, t);
    h.SendBulkAll(ctx, bigChunk, false, t);
    h.SendBulkAll(ctx, tooBig, false, t);
  });
}

// ---- paths ----

namespace {

struct Mode {
  const char* Name;
  const char* What;
  void (*Run)(Hostile&, const base::Ctx&, Tally&);
};

const Mode kModes[] = {
    {"malformed-control", "control and bulk messages that are not what their type says",
     MalformedControl},
    {"oversized-control", "messages at and beyond every size limit", OversizedControl},
    {"path-traversal", "entries with paths that leave the folder or are not clean", PathTraversal},
    {"name-collisions", "names differing only by case or Unicode normalisation", NameCollisions},
    {"dir-file-confusion", "files that are directories and directories that are files",
     DirFileConfusion},
    {"link-escape", "entries through a link in the folder to a tree outside it", LinkEscape},
    {"huge-numbers", "sizes, counters, versions, piece sizes and indexes at and past their limits",
     HugeNumbers},
    {"bad-pieces", "files answered with wrong, short, overlong, unfinished or no pieces",
     BadPieces},
    {"stolen-roots", "the victims' content claimed and answered with lies", StolenRoots},
    {"unasked-pieces", "piece data nobody asked for", UnaskedPieces},
    {"request-flood", "piece, list, holding and index requests at the flood rate", RequestFlood},
    {"control-flood", "changes, incoming lists, holdings, folder lists and pages at the flood rate",
     ControlFlood},
    {"folder-offers", "folders offered under hostile names and ids by ever new devices",
     FolderOffers},
    {"signal-flood", "candidates, descriptions and relay requests through the origin", SignalFlood},
    {"join-churn", "joining and leaving the room under fresh keys", JoinChurn},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> Hostile::Modes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : kModes) out.emplace_back(m.Name, m.What);
  return out;
}

bool Hostile::RunMode(const base::Ctx& ctx, std::string_view name, Tally& tally) {
  for (const auto& m : kModes) {
    if (name != m.Name) continue;
    const uint64_t before = Answered();
    m.Run(*this, ctx, tally);
    tally.Answers = Answered() - before;
    return true;
  }
  return false;
}

}  // namespace veltrane::hostile
