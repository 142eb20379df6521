// Hashes one file with HashFile and prints its throughput: "<seconds> <MB/s>".
// The file is read once before timing so that both runs see it in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "pcp/hash_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hash_bench FILE\n");
    return 2;
  }
  // Warm the page cache as `openssl speed` works from memory too.
  int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);

  double best = 1e9;
  int64_t size = 0;
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto h = veltrane::pcp::HashFile(argv[1]);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!h) {
      std::fprintf(stderr, "hash failed: %s\n", h.error().Text().c_str());
      return 1;
    }
    size = h->Size;
    if (s < best) best = s;
  }
  std::printf("%.3f %.1f\n", best, static_cast<double>(size) / best / 1e6);
  return 0;
}
