// The index file: one compact JSON object with the keys "id", "name", "seq",
// "records" (path -> record) and "seen" (device -> sequence number), written in that
// order with map keys in ascending byte order. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "index/entry.h"

namespace veltrane::index {

// The persistent part of a folder's index.
struct IndexData {
  std::string ID;
  std::string Name;
  uint64_t Seq = 0;
  std::map<std::string, Record, std::less<>> Records;
  std::map<std::string, uint64_t, std::less<>> Seen;
};

// Appends the file's bytes for d to out.
void EncodeIndex(std::string& out, const IndexData& d);

// Reads a file's bytes into d, whose ID and Name are kept unless the file names them.
// Unknown keys are ignored and keys may come in any order; a missing "records" or
// "seen" is empty. Malformed JSON, a value of the wrong type, or a record whose
// "path" differs from its key is an error.
base::Status DecodeIndex(std::string_view text, IndexData& d);

}  // namespace veltrane::index
