// The index file of a folder, as a damaged or edited state directory may hold it.
// Both ways of reading it (into the record map, and record by record to a sink)
// must agree; what reads must be written again as the same bytes' meaning (encode,
// decode: equal), and written pieces by piece as EncodeIndex writes it whole.
#include "index/index_file.h"

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "index/version.h"

namespace {

using namespace veltrane;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  index::IndexData d;
  auto st = index::DecodeIndex(text, d);

  // Record by record: the same outcome, and every record of the map among those handed
  // over (the last of a path counts, as in the map). A file that repeats "records"
  // hands over the records of each, while the map keeps the last object's only.
  index::IndexData streamed;
  std::vector<index::Record> records;
  index::RecordSink sink = [&](index::Record&& r) { records.push_back(std::move(r)); };
  auto st2 = index::DecodeIndex(text, streamed, &sink);
  FUZZ_CHECK(st.has_value() == st2.has_value());
  if (!st) return 0;
  FUZZ_CHECK(streamed.Records.empty());
  FUZZ_CHECK(streamed.ID == d.ID && streamed.Name == d.Name && streamed.Seq == d.Seq &&
             streamed.Seen == d.Seen);
  std::map<std::string, index::Record, std::less<>> collapsed;
  for (auto& r : records) collapsed[r.Path] = std::move(r);
  for (const auto& [path, r] : d.Records) {
    auto it = collapsed.find(path);
    FUZZ_CHECK(it != collapsed.end() && it->second == r);
  }

  for (const auto& [path, r] : d.Records) {
    FUZZ_CHECK(path == r.Path);
    FUZZ_CHECK(index::CountersInRange(r.Version));
  }

  std::string out;
  index::EncodeIndex(out, d);
  index::IndexData again;
  auto st3 = index::DecodeIndex(out, again);
  FUZZ_CHECK(st3.has_value());
  FUZZ_CHECK(again.ID == d.ID && again.Name == d.Name && again.Seq == d.Seq);
  FUZZ_CHECK(again.Records == d.Records && again.Seen == d.Seen);

  std::string pieces;
  index::AppendIndexHead(pieces, d.ID, d.Name, d.Seq);
  bool first = true;
  for (const auto& [path, r] : d.Records) {
    index::AppendIndexRecord(pieces, first, r);
    first = false;
  }
  index::AppendIndexTail(pieces, d.Seen);
  FUZZ_CHECK(pieces == out);
  return 0;
}
