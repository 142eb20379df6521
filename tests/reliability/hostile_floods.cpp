// Modes of pieces and floods: files answered with lies, the victims' content
// claimed, piece data nobody asked for, request and control floods, and folders
// offered by ever new devices.
#include <set>

#include "base/json.h"
#include "engine/messages.h"
#include "engine/piece_messages.h"
#include "hostile_modes.h"
#include "pcp/digest.h"
#include "pcp/framing.h"
#include "pcp/piece.h"

namespace veltrane::hostile {

using namespace std::chrono_literals;

void BadPieces(Hostile& h, const base::Ctx& ctx, Tally& t) {
  Msgs entries;
  for (Answer a : {Answer::kWrongBytes, Answer::kShortMarker, Answer::kOverflow, Answer::kNoEnd,
                   Answer::kSilent, Answer::kBadManifest, Answer::kReject}) {
    const std::string name(AnswerName(a));
    entries.push_back(
        EntryText(h.AddFile(h.MakeFile("hostile/pieces/" + name + "-one.bin", 20000, a))));
    entries.push_back(EntryText(
        h.AddFile(h.MakeFile("hostile/pieces/" + name + "-multi.bin", (3 << 20) + 5, a))));
  }
  Rounds(ctx, 2s, [&] { SendEntries(h, entries, t); });
}

void StolenRoots(Hostile& h, const base::Ctx& ctx, Tally& t) {
  // Claims the victims' content under paths of its own: the victims then count this
  // member as a holder of that content, for their own paths too.
  const Answer lies[] = {Answer::kWrongBytes, Answer::kSilent, Answer::kNoEnd,
                         Answer::kShortMarker};
  std::set<std::string> claimed;
  Rounds(ctx, 2s, [&] {
    Msgs entries;
    for (const auto& [path, e] : HonestFiles(h)) {
      if (!claimed.insert(e.Root).second || claimed.size() > 2000) continue;
      // The real holder's piece list, so that the claim gets as far as the pieces.
      h.SendAll(engine::EncodeManifestRequest(pcp::FileID(e.Root)), t);
      File f;
      f.Path = "hostile/stolen/" + std::to_string(claimed.size());
      f.Size = e.Size;
      f.PieceSize = e.PieceSize;
      f.Root = e.Root;
      f.Answer = lies[claimed.size() % 4];
      entries.push_back(EntryText(h.AddFile(f)));
    }
    if (!entries.empty()) SendEntries(h, entries, t);
  });
}

void UnaskedPieces(Hostile& h, const base::Ctx& ctx, Tally& t) {
  const std::string data = h.MakeFile("hostile/unasked", pcp::kChunkData, Answer::kServe).Content;
  Flood(ctx, h.Opts().Rate, [&](uint64_t i) {
    const auto id = static_cast<uint32_t>(i % 5000);
    switch (i % 4) {
      case 0:
        h.SendBulkAll(ctx, pcp::EncodePieceMarker({"piece", id, pcp::kChunkData}), true, t);
        break;
      case 1:
        h.SendBulkAll(ctx, pcp::FrameChunk(id, data), false, t);
        break;
      case 2:
        h.SendBulkAll(ctx, pcp::EncodePieceMarker({"piece-end", id, 0}), true, t);
        break;
      default:
        h.SendBulkAll(ctx, pcp::FrameChunk(i % 8 ? UINT32_MAX : 0, data), false, t);
        break;
    }
  });
}

// ---- floods ----

void RequestFlood(Hostile& h, const base::Ctx& ctx, Tally& t) {
  std::vector<index::Entry> files;
  for (auto& [path, e] : HonestFiles(h)) files.push_back(e);
  const auto folders = Folders(h);
  Flood(ctx, h.Opts().Rate, [&](uint64_t i) {
    const index::Entry* e = files.empty() ? nullptr : &files[i % files.size()];
    const std::string id = e ? pcp::FileID(e->Root) : "s" + std::to_string(i);
    const auto count = e ? pcp::PieceCount(e->Size, e->PieceSize) : 1;
    const auto rid = static_cast<uint32_t>(i);
    switch (i % 8) {
      case 0:
        h.SendAll(engine::EncodePieceRequest(id, static_cast<int64_t>(i / 8) % count, rid), t);
        break;
      case 1:
        h.SendAll(engine::EncodePieceRequest(id, count + 5, rid), t);
        break;
      case 2:
        h.SendAll(engine::EncodePieceRequest("s" + std::to_string(i), 0, rid), t);
        break;
      case 3:
        h.SendAll(engine::EncodeManifestRequest(id), t);
        break;
      case 4:
        h.SendAll(engine::EncodeManifestRequest("s" + std::to_string(i)), t);
        break;
      case 5:
        h.SendAll(R"({"t":"have-request","fileId":)" + base::JsonQuote(id) + "}", t);
        break;
      case 6:
        if (!folders.empty())
          h.SendAll(engine::EncodeIndexRequest(folders[i % folders.size()], 0), t);
        break;
      default:
        h.SendAll(engine::EncodePieceCancel(rid), t);
        break;
    }
  });
}

void ControlFlood(Hostile& h, const base::Ctx& ctx, Tally& t) {
  const auto folders = Folders(h);
  if (folders.empty()) return;
  const File silent = h.MakeFile("hostile/flood/content", 100, Answer::kSilent);
  Flood(ctx, h.Opts().Rate, [&](uint64_t i) {
    const auto& folder = folders[i % folders.size()];
    switch (i % 8) {
      case 0:
        h.SendAll(engine::EncodeChanged(folder, h.Seq() + i), t);
        break;
      case 1: {
        std::vector<index::Incoming> in;
        for (int k = 0; k < 1000; k++) {
          in.push_back(
              {"hostile/incoming/" + std::to_string((i / 8) % 2) + "/" + std::to_string(k), k});
        }
        h.SendAll(engine::EncodeIncoming(folder, in), t);
        break;
      }
      case 2:
        h.SendAll(engine::EncodeHaveAll("s" + std::to_string(i)), t);
        break;
      case 3:
        h.SendAll(
            R"({"t":"have","fileId":"s)" + std::to_string(i) + R"(","pieces":[0,1,2,3,2047]})", t);
        break;
      case 4: {
        std::vector<engine::FolderConfig> fc;
        for (const auto& f : folders) fc.push_back(engine::FolderConfig{f, f, "", {}, "", ""});
        h.SendAll(engine::EncodeFolders(h.Opts().Device, h.Opts().Name, fc), t);
        break;
      }
      case 5: {
        // New paths of content nobody serves.
        Msgs entries;
        for (int k = 0; k < 20; k++) {
          auto e = Entry(h, "hostile/flood/" + std::to_string(i) + "-" + std::to_string(k), silent);
          entries.push_back(EntryText(e));
        }
        h.SendAll(h.Page(folder, entries, false), t);
        break;
      }
      case 6:
        h.SendAll(R"({"t":"cloud-config","bucket":"x"})", t);
        break;
      default:
        h.SendAll(R"({"t":"unknown-type","n":)" + std::to_string(i) + "}", t);
        break;
    }
  });
}

void FolderOffers(Hostile& h, const base::Ctx& ctx, Tally& t) {
  const Msgs names = {"../../escape",
                      "/etc",
                      "..",
                      ".",
                      "",
                      std::string("nul\0name", 8),
                      std::string(5000, 'n'),
                      "CON",
                      "a/b/c",
                      "back\\slash",
                      "\xE2\x80\xAEgnp.exe",
                      ".trelm-sync",
                      "~",
                      "$HOME",
                      "%00"};
  const Msgs badIDs = {"../x", "a/b", std::string(65, 'i'), "", "caf\xC3\xA9", ".", "..", "x y"};
  uint64_t round = 0;
  Rounds(ctx, 300ms, [&] {
    round++;
    // Another claimed device each round, as if many devices offered folders.
    std::string device = h.Opts().Device + "-offer-" + std::to_string(round);
    std::string msg = R"({"t":"sync-folders","device":)" + base::JsonQuote(device) +
                      R"(,"deviceName":"offers","folders":[)";
    int n = 0;
    auto add = [&](const std::string& id, const std::string& name, const char* access) {
      msg += std::string(n++ ? "," : "") + R"({"folderId":)" + base::JsonQuote(id) + R"(,"name":)" +
             base::JsonQuote(name) + R"(,"access":")" + access + "\"}";
    };
    for (size_t i = 0; i < names.size(); i++) {
      add("hf" + std::to_string(round) + "x" + std::to_string(i), names[i], "");
    }
    for (const auto& id : badIDs) add(id, "bad id", "");
    for (const auto& id : Folders(h)) add(id, "../../takeover", "edit");
    h.SendAll(msg + "]" + (round % 2 ? ",\"web\":true" : "") + "}", t);
  });
  // Back to the member's own device for what follows.
  std::vector<engine::FolderConfig> fc;
  for (const auto& f : Folders(h)) fc.push_back(engine::FolderConfig{f, f, "", {}, "", ""});
  h.SendAll(engine::EncodeFolders(h.Opts().Device, h.Opts().Name, fc), t);
}

}  // namespace veltrane::hostile
