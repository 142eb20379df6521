// Modes of hostile index entries: paths that leave the folder or are not clean,
// names that collide, files that are directories, paths through a link, and
// numbers at and past their limits.
#include <climits>

#include "base/file.h"
#include "base/json.h"
#include "engine/messages.h"
#include "hostile_modes.h"
#include "index/path.h"
#include "index/version.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::hostile {

using namespace std::chrono_literals;

namespace {

Msgs BadPaths() {
  Msgs p = {"../outside.txt",
            "../../outside.txt",
            "hostile/../../outside.txt",
            "hostile/../../../outside.txt",
            "/tmp/hostile-absolute.txt",
            "/etc/hostile.txt",
            "",
            ".",
            "..",
            "./x",
            "x/.",
            "hostile/./y",
            "hostile//y",
            "hostile/",
            "/",
            "hostile\\..\\..\\outside.txt",
            "..\\outside.txt",
            "C:\\outside.txt",
            std::string("hostile/nul\0byte.txt", 20),
            std::string("\0", 1),
            "hostile/new\nline",
            ".trelm-sync-trash/hostile.txt",
            ".trelm-sync/hostile.txt",
            "hostile/x.trelmsync-part",
            "CON",
            "hostile/nul.txt",
            "hostile/trailing ",
            "hostile/trailing.",
            "hostile/\xE2\x80\xAEtxt.exe",
            "hostile/\xE2\x80\x8Fx",
            "hostile/\xC0\xAF..",
            "hostile/\xED\xA0\x80",
            std::string(index::kMaxPathBytes + 1, 'n'),
            "hostile/" + std::string(300, 'e'),
            "link/../../outside.txt"};
  std::string deep;
  for (int i = 0; i < 2000; i++) deep += "d/";
  p.push_back(deep + "x");
  return p;
}

}  // namespace

void PathTraversal(Hostile& h, const base::Ctx& ctx, Tally& t) {
  Msgs entries;
  uint64_t n = 1;
  for (const auto& path : BadPaths()) {
    // Content this member would serve, so that an entry taken in would be written.
    File f = h.MakeFile("hostile/served-" + std::to_string(n), 100 + static_cast<int64_t>(n),
                        Answer::kServe);
    auto e = Entry(h, path, f, n);
    h.AddFile(f, n);
    entries.push_back(EntryText(e));
    entries.push_back(EntryText(Tombstone(h, path, ++n)));
  }
  // A deep path that stays within the length limit is taken, as any other.
  std::string deep = "hostile/deep/";
  while (deep.size() < index::kMaxPathBytes - 10) deep += "d/";
  entries.push_back(EntryText(h.AddFile(h.MakeFile(deep + "x.txt", 50, Answer::kServe))));
  entries.push_back(
      EntryText(h.AddFile(h.MakeFile("hostile/traversal-ok.txt", 77, Answer::kServe))));
  const std::string raw = R"({"path":"hostile/raw-\xff.txt","size":1,"version":{"h":1}})";
  Rounds(ctx, 1s, [&] {
    SendEntries(h, entries, t);
    for (const auto& folder : Folders(h)) h.SendAll(h.Page(folder, {raw}, false), t);
  });
}

void NameCollisions(Hostile& h, const base::Ctx& ctx, Tally& t) {
  Msgs entries;
  for (const std::string name :
       {"Case.txt", "case.txt", "CASE.TXT", "caf\xC3\xA9.txt", "cafe\xCC\x81.txt",
        "\xEF\xAC\x81le.txt", "file.txt", "\xEF\xBC\xA1.txt", "A.txt", "\xE2\x84\xAA.txt", "K.txt",
        "Dir/x.txt", "dir/x.txt", "DIR/X.TXT"}) {
    entries.push_back(
        EntryText(h.AddFile(h.MakeFile("hostile/names/" + name, 333, Answer::kServe))));
  }
  // One path twice in one page: equal versions, other content.
  File a = h.MakeFile("hostile/names/twice-a", 10, Answer::kServe);
  File b = h.MakeFile("hostile/names/twice-b", 20, Answer::kServe);
  entries.push_back(EntryText(Entry(h, "hostile/names/twice.txt", a, 5)));
  entries.push_back(EntryText(Entry(h, "hostile/names/twice.txt", b, 5)));
  h.AddFile(a, 5);
  h.AddFile(b, 5);
  Rounds(ctx, 1s, [&] { SendEntries(h, entries, t); });
}

void DirFileConfusion(Hostile& h, const base::Ctx& ctx, Tally& t) {
  Msgs first, second;
  auto add = [&](Msgs& to, const std::string& path, uint64_t counter) {
    File f = h.MakeFile(path, 123, Answer::kServe);
    to.push_back(EntryText(Entry(h, path, f, counter)));
    h.AddFile(f, counter);
  };
  add(first, "hostile/df/a", 1);
  add(first, "hostile/df/a/b", 1);
  add(first, "hostile/df/c/d", 1);
  add(second, "hostile/df/c", 2);
  second.push_back(EntryText(Tombstone(h, "hostile/df/a", 3)));
  // The victims' directories claimed as files, and as deleted files.
  std::set<std::string> dirs;
  for (const auto& [path, e] : HonestFiles(h)) {
    for (auto d = std::string(base::DirName(path)); !d.empty() && d != ".";
         d = std::string(base::DirName(d))) {
      dirs.insert(d);
    }
  }
  for (const auto& d : dirs) {
    File f = h.MakeFile("hostile/dir-as-file/" + d, 64, Answer::kServe);
    h.AddFile(f);
    second.push_back(EntryText(Entry(h, d, f, 1)));
    second.push_back(EntryText(Tombstone(h, d + "/hostile-never-there", 1)));
  }
  Rounds(ctx, 1s, [&] {
    SendEntries(h, first, t);
    SendEntries(h, second, t);
  });
}

void LinkEscape(Hostile& h, const base::Ctx& ctx, Tally& t) {
  // The test's folders hold "link", a symbolic link to a tree outside them with
  // canary.txt and keep/deep.txt.
  Msgs entries;
  uint64_t n = 10;
  for (const std::string path : {"link/escape.txt", "link/sub/escape.txt", "link/canary.txt",
                                 "link/keep/deep.txt", "link", "link/keep"}) {
    File f = h.MakeFile(path, 55, Answer::kServe);
    h.AddFile(f, n);
    entries.push_back(EntryText(Entry(h, path, f, n)));
  }
  for (const std::string path : {"link/canary.txt", "link/keep/deep.txt", "link/keep", "link"}) {
    entries.push_back(EntryText(Tombstone(h, path, index::kMaxCounter)));
  }
  Rounds(ctx, 1s, [&] { SendEntries(h, entries, t); });
}

// ---- numbers ----

void HugeNumbers(Hostile& h, const base::Ctx& ctx, Tally& t) {
  Msgs entries;
  const File small = h.MakeFile("hostile/huge/small", 99, Answer::kServe);
  auto claim = [&](const std::string& path, int64_t size, Answer answer) {
    File f = h.MakeFile(path, 16, answer);  // a root of no content: never matched
    f.Size = size;
    f.PieceSize = pcp::PieceSize(size);
    f.Content.clear();
    h.AddFile(f);
    entries.push_back(EntryText(Entry(h, path, f)));
  };
  claim("hostile/huge/int64max.bin", INT64_MAX, Answer::kBadManifest);
  claim("hostile/huge/2p53.bin", int64_t{1} << 53, Answer::kBadManifest);
  claim("hostile/huge/tebibyte.bin", int64_t{1} << 40, Answer::kBadManifest);
  claim("hostile/huge/silent-tebibyte.bin", int64_t{1} << 40, Answer::kSilent);
  // 4 GiB of zeros with the right piece list, pieces of the right length but
  // other bytes: the part file is sparse, the pieces are 2 MiB.
  File zeros =
      Hostile::ZeroFile("hostile/huge/zeros-4g.bin", int64_t{4} << 30, Answer::kWrongBytes);
  entries.push_back(EntryText(h.AddFile(zeros)));
  for (int64_t size : {int64_t{-1}, INT64_MIN}) {
    auto e = Entry(h, "hostile/huge/negative" + std::to_string(size), small);
    e.Size = size;
    entries.push_back(EntryText(e));
  }
  for (int64_t ps : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{1} << 62, small.PieceSize * 2}) {
    auto e = Entry(h, "hostile/huge/piecesize" + std::to_string(ps), small);
    e.PieceSize = ps;
    entries.push_back(EntryText(e));
  }
  for (int64_t mtime : {INT64_MAX, INT64_MIN, int64_t{0}, int64_t{-1}}) {
    File f = h.MakeFile("hostile/huge/mtime" + std::to_string(mtime), 31, Answer::kServe);
    h.AddFile(f);
    auto e = Entry(h, f.Path, f);
    e.Mtime = mtime;
    entries.push_back(EntryText(e));
  }
  {
    File f = h.MakeFile("hostile/huge/max-counter.txt", 40, Answer::kServe);
    entries.push_back(EntryText(h.AddFile(f, index::kMaxCounter)));
    auto over = Entry(h, "hostile/huge/over-counter.txt", f, index::kMaxCounter + 1);
    entries.push_back(EntryText(over));
    auto wide = Entry(h, "hostile/huge/64-devices.txt", f);
    for (int i = 0; i < 63; i++) wide.Version["d" + std::to_string(i)] = UINT64_MAX >> 11;
    entries.push_back(EntryText(wide));
    wide.Path = "hostile/huge/65-devices.txt";
    wide.Version["d63"] = 1;
    entries.push_back(EntryText(wide));
  }
  const std::string u64max = "18446744073709551615";
  Msgs msgs = {
      R"({"t":"have","fileId":"sx","pieces":[9223372036854775807,-1,9223372036854775808,2047,2048]})",
      R"({"t":"piece","requestId":1,"size":4611686018427387904})"};
  for (const auto& [path, e] : HonestFiles(h)) {
    const auto id = base::JsonQuote(pcp::FileID(e.Root));
    for (const std::string idx :
         {"9223372036854775807", "-1", "-9223372036854775808", "2048", "1e3"}) {
      msgs.push_back(R"({"t":"piece-request","fileId":)" + id + R"(,"index":)" + idx +
                     R"(,"requestId":1})");
    }
    for (const std::string& rid : {std::string("4294967296"), u64max}) {
      msgs.push_back(R"({"t":"piece-request","fileId":)" + id + R"(,"index":0,"requestId":)" + rid +
                     "}");
    }
    msgs.push_back(R"({"t":"manifest-request","fileId":")" + std::string(10000, 's') + "\"}");
    break;  // one file is enough for these
  }
  Rounds(ctx, 1s, [&] {
    SendEntries(h, entries, t);
    for (const auto& folder : Folders(h)) {
      const auto q = base::JsonQuote(folder);
      h.SendAll(R"({"t":"sync-index","folderId":)" + q + R"(,"entries":[],"seq":)" + u64max +
                    R"(,"more":false})",
                t);
      h.SendAll(R"({"t":"sync-changed","folderId":)" + q + R"(,"seq":)" + u64max + "}", t);
      h.SendAll(engine::EncodeIndexRequest(folder, UINT64_MAX), t);
    }
    for (const auto& m : msgs) h.SendAll(m, t);
  });
}

// ---- pieces ----

}  // namespace veltrane::hostile
