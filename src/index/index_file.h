// The index file: one compact JSON object with the keys "id", "name", "seq",
// "records" (path -> record) and "seen" (device -> sequence number), written in that
// order with map keys in ascending byte order. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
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

// The same bytes in pieces, for writing a large index without building it in
// memory: the head, each record in path order (first: no comma before it), the tail.
void AppendIndexHead(std::string& out, std::string_view id, std::string_view name, uint64_t seq);
void AppendIndexRecord(std::string& out, bool first, const Record& r);
void AppendIndexTail(std::string& out, const std::map<std::string, uint64_t, std::less<>>& seen);

// Reads a file's bytes into d, whose ID and Name are kept unless the file names them.
// Unknown keys are ignored and keys may come in any order; a missing "records" or
// "seen" is empty. Malformed JSON, a value of the wrong type, or a record whose
// "path" differs from its key is an error.
base::Status DecodeIndex(std::string_view text, IndexData& d);
// The same, handing each record to sink in file order instead of storing it in
// d.Records (a record whose path repeats comes again).
using RecordSink = std::function<void(Record&&)>;
base::Status DecodeIndex(std::string_view text, IndexData& d, const RecordSink* sink);

// Reads one record object as AppendRecordJson writes it, with the rules DecodeIndex
// applies to each record of a file; it must name its path, and a counter past the
// limit is an error rather than a record left out.
base::Result<Record> DecodeRecord(std::string_view text);

}  // namespace veltrane::index
