// Test support for the reliability suite: folders of pseudo-random files made from
// a seed, and the size and SHA-256 of every file of a tree, to compare both sides
// of a sync byte for byte. Plain functions; thread-safe.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl_ptr.h"
#include "index/scan.h"

namespace veltrane::reliability {

// The size and SHA-256 (hex) of one file's content.
struct FileSum {
  int64_t Size = 0;
  std::string Sha;
  bool operator==(const FileSum&) const = default;
};

// Relative path -> content of every regular file of a tree.
using Sums = std::map<std::string, FileSum>;

// The sum of an open file read from its start; none when a read fails.
inline std::optional<FileSum> SumFd(int fd) {
  base::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 20);
  FileSum sum;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), sum.Size);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    sum.Size += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  for (unsigned i = 0; i < len; i++) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", out[i]);
    sum.Sha += hex;
  }
  return sum;
}

inline std::optional<FileSum> SumFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto sum = SumFd(fd);
  ::close(fd);
  return sum;
}

// Every regular file under root, part files and hidden ones included; symbolic
// links and other non-directories are listed with the size -1.
inline Sums SumTree(const std::string& root) {
  namespace fs = std::filesystem;
  Sums out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    auto rel = it->path().lexically_relative(root).string();
    if (rel == index::kRootMarker) continue;  // the engine's, not the folder's content
    if (it->is_symlink(ec) || (!it->is_regular_file(ec) && !it->is_directory(ec))) {
      out[rel] = FileSum{-1, "not a regular file"};
    } else if (it->is_regular_file(ec)) {
      auto sum = SumFile(it->path().string());
      out[rel] = sum ? *sum : FileSum{-1, "unreadable"};
    }
  }
  return out;
}

// The paths under root whose names end with suffix (part files, for instance).
inline std::vector<std::string> NamesEndingWith(const std::string& root, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) {
      out.push_back(it->path().lexically_relative(root).string());
    }
  }
  return out;
}

// Writes size pseudo-random bytes from rng to path (parents made).
inline FileSum WriteRandomFile(const std::string& path, int64_t size, std::mt19937_64& rng) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  for (int64_t left = size; f && left > 0;) {
    for (auto& w : buf) w = rng();
    auto n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
    if (std::fwrite(buf.data(), 1, n, f) != n) break;
    left -= static_cast<int64_t>(n);
  }
  if (f) std::fclose(f);
  auto sum = SumFile(path);
  return sum ? *sum : FileSum{-1, "unwritten"};
}

// A mixed folder at root: one file of big bytes ("big.bin") and small_files files
// of 3 bytes to 64 KiB (sizes spread evenly on a log scale) in folders one to
// three levels deep. Returns the sums of what it wrote.
inline Sums MakeMixedFolder(const std::string& root, int64_t big, int smallFiles, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Sums sums;
  sums["big.bin"] = WriteRandomFile(root + "/big.bin", big, rng);
  std::uniform_real_distribution<double> logSize(std::log(3.0), std::log(65536.0));
  for (int i = 0; i < smallFiles; i++) {
    std::string rel = "d" + std::to_string(i % 40);
    for (int depth = static_cast<int>(rng() % 3); depth > 0; depth--) {
      rel += "/s" + std::to_string(rng() % 4);
    }
    rel += "/f" + std::to_string(i) + ".dat";
    auto size = static_cast<int64_t>(std::exp(logSize(rng)));
    sums[rel] = WriteRandomFile(root + "/" + rel, size, rng);
  }
  return sums;
}

inline int64_t TotalBytes(const Sums& sums) {
  int64_t n = 0;
  for (const auto& [rel, s] : sums) n += s.Size;
  return n;
}

// The paths where two trees differ, at most limit of them, for a failure message.
inline std::string TreeDiff(const Sums& want, const Sums& got, size_t limit = 10) {
  std::string out;
  size_t n = 0;
  auto note = [&](const std::string& line) {
    if (n++ < limit) out += "  " + line + "\n";
  };
  for (const auto& [rel, s] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      note("missing: " + rel);
    } else if (!(it->second == s)) {
      note("differs: " + rel + " (" + std::to_string(it->second.Size) + " bytes, want " +
           std::to_string(s.Size) + ")");
    }
  }
  for (const auto& [rel, s] : got) {
    if (!want.contains(rel)) note("extra: " + rel + " (" + std::to_string(s.Size) + " bytes)");
  }
  if (n > limit) out += "  ... " + std::to_string(n - limit) + " more\n";
  return out;
}

}  // namespace veltrane::reliability
