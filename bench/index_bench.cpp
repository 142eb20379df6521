// Save and Open of an index of 100,000 records.
//   index_bench DIR   prints "<save s> <open s> <bytes> <dom-parse s> <heap bytes/record>
//                             <small save s>"
// The first is a whole snapshot. The fourth figure parses the same file into a JSON
// document tree only (no records), which shows what the streaming reader saves; the
// fifth is the heap an opened index holds per record; the last is a save of ten
// changes, which goes to the journal.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "index/folder.h"
#include "pcp/digest.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  using Clock = std::chrono::steady_clock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: index_bench DIR\n");
    return 2;
  }
  std::string file = std::string(argv[1]) + "/index-F.json";
  index::Folder folder(file, "F", "bench");
  char path[64];
  for (int i = 0; i < 100000; i++) {
    std::snprintf(path, sizeof path, "folder%04d/file%03d.txt", i / 100, i % 100);
    index::Entry e;
    e.Path = path;
    e.Size = 1000 + i;
    e.Mtime = 1700000000000 + i;
    e.Root = pcp::PieceHash(path);
    e.PieceSize = 1 << 20;
    e.Version = {{"DeviceAAAAAAAAAAAAAAA", static_cast<uint64_t>(i % 7 + 1)},
                 {"DeviceBBBBBBBBBBBBBBB", 3}};
    e.By = "Office Mac";
    if (i % 50 == 0) {  // some tombstones
      e.Deleted = true;
      e.Size = e.Mtime = e.PieceSize = 0;
      e.Root.clear();
    }
    folder.Put(e, e.Mtime);
  }

  // One record changed before each timed save, so that each writes a snapshot.
  auto touch = [&folder](int i) {
    auto r = folder.Get("folder0000/file001.txt").value();
    r.Mtime += i + 1;
    folder.Put(r, r.Mtime);
  };
  double save = 1e9, open = 1e9, dom = 1e9, small = 1e9;
  for (int i = 0; i < 3; i++) {
    touch(i);
    auto t0 = Clock::now();
    if (auto s = folder.SaveSnapshot(); !s) {
      std::fprintf(stderr, "save: %s\n", s.error().Text().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    auto f = index::Folder::Open(file, "F", "bench");
    auto t2 = Clock::now();
    if (!f || (*f)->All().size() != 100000) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    auto text = base::ReadFile(file).value();
    auto t3 = Clock::now();
    if (!base::ParseJson(text)) return 1;
    auto t4 = Clock::now();
    save = std::min(save, std::chrono::duration<double>(t1 - t0).count());
    open = std::min(open, std::chrono::duration<double>(t2 - t1).count());
    dom = std::min(dom, std::chrono::duration<double>(t4 - t3).count());
  }
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 10; k++) touch(10 * i + k);
    auto t0 = Clock::now();
    if (auto s = folder.Save(); !s) return 1;
    small = std::min(small, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto bytes = base::ReadFile(file).value().size();
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  auto held = index::Folder::Open(file, "F", "bench");
  if (!held) return 1;
  double per = static_cast<double>(mallinfo2().uordblks - before) / 100000;
  std::printf("%.4f %.4f %zu %.4f %.0f %.5f\n", save, open, bytes, dom, per, small);
  return 0;
}
