// Hashing content into pieces: the piece hashes and root of a stream or a file.
//
// Content streams through one buffer of 256 KiB (two for a file of 64 MiB or more,
// hashed in two halves at once), whatever the file size. Exactly
// `size` bytes are read: bytes after them are never looked at, so a file that grows
// while it is hashed yields the description of its first `size` bytes. Functions
// are thread-safe; each call uses its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::pcp {

// The description of some content.
struct FileHash {
  int64_t Size = 0;
  int64_t PieceSize = 0;
  std::vector<std::string> Hashes;  // piece hashes in piece order
  std::string Root;
};

// Reads up to n bytes into buf: the number read, 0 at the end, or an error.
using ReadFn = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Hashes exactly size bytes from read. An early end fails with kind kEOF ("unexpected
// end of input"); a read error is returned as it is. No partial result.
base::Result<FileHash> HashReader(const ReadFn& read, int64_t size);

// Hashes exactly size bytes of an open file from its current offset. With cancel,
// stops with the context's error once it is done.
base::Result<FileHash> HashFd(int fd, int64_t size, const base::Context* cancel = nullptr);

// Hashes the file at path, with its size read from the file system.
base::Result<FileHash> HashFile(const std::string& path);
// Hashes the first size bytes of the file at path (a size the caller has just observed).
base::Result<FileHash> HashFile(const std::string& path, int64_t size);

}  // namespace veltrane::pcp
