// Full scan of an unchanged tree, the steady state of a folder.
//   scan_bench create DIR   makes 100,000 files of 100 bytes in 1,000 folders
//   scan_bench scan DIR     indexes DIR, then prints the best of three full scans
//                           of the unchanged tree: "<seconds> <files>"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/scan.h"

namespace {

int Create(const std::string& dir) {
  std::string data(100, 'x');
  char name[512];
  if (::mkdir(dir.c_str(), 0755) != 0) return 1;
  for (int d = 0; d < 1000; d++) {
    std::snprintf(name, sizeof name, "%s/folder%04d", dir.c_str(), d);
    if (::mkdir(name, 0755) != 0) return 1;
    for (int f = 0; f < 100; f++) {
      std::snprintf(name, sizeof name, "%s/folder%04d/file%03d.txt", dir.c_str(), d, f);
      int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      std::snprintf(data.data(), data.size(), "%d/%d", d, f);
      if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return 1;
      ::close(fd);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: scan_bench create|scan DIR\n");
    return 2;
  }
  if (std::strcmp(argv[1], "create") == 0) return Create(argv[2]);

  index::Folder folder("/nonexistent/index.json", "F", "bench");
  index::ScanOptions opts;
  opts.Root = argv[2];
  opts.DeviceID = "DEV";
  opts.DeviceName = "bench";
  opts.Settle = std::chrono::milliseconds(0);
  auto first = index::Scan(folder, opts);
  if (!first.Status) {
    std::fprintf(stderr, "scan failed: %s\n", first.Status.error().Text().c_str());
    return 1;
  }
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = index::Scan(folder, opts);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.Status || !r.Changed.empty()) {
      std::fprintf(stderr, "the steady-state scan changed something\n");
      return 1;
    }
    if (s < best) best = s;
  }
  std::printf("%.4f %zu\n", best, folder.LiveCount());
  return 0;
}
