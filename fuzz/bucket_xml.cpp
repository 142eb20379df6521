// The storage service's XML answers: refusals, the id of a multipart upload, and a
// bucket's CORS configuration, which we read, merge our rule into and write back.
// The merge must keep every other rule as it reads, put ours first, and drop only
// an earlier rule of ours.
#include <string>
#include <vector>

#include "bucket/xml.h"
#include "check.h"

namespace {

using namespace veltrane;
using bucket::xml::Rule;

// pugixml writes a carriage return as it is, which the next reader takes for a line
// end (as the service does), and a text of blanks only that was written as character
// references reads back as no text. Texts compare as such a reader sees them.
std::string Lines(std::string s) {
  for (size_t at = s.find('\r'); at != std::string::npos; at = s.find('\r', at)) {
    if (at + 1 < s.size() && s[at + 1] == '\n') {
      s.erase(at, 1);
    } else {
      s[at] = '\n';
    }
  }
  if (s.find_first_not_of(" \t\n") == std::string::npos) s.clear();
  return s;
}

std::vector<std::string> Lines(std::vector<std::string> v) {
  for (auto& s : v) s = Lines(std::move(s));
  return v;
}

bool Same(const Rule& a, const Rule& b) {
  return Lines(a.ID) == Lines(b.ID) && Lines(a.Origins) == Lines(b.Origins) &&
         Lines(a.Methods) == Lines(b.Methods) && Lines(a.Headers) == Lines(b.Headers) &&
         Lines(a.Expose) == Lines(b.Expose) && a.MaxAge == b.MaxAge;
}

void Merge(std::string_view text, const std::vector<Rule>& existing, const Rule& ours) {
  auto merged = bucket::xml::MergeCORS(text, ours);
  FUZZ_CHECK(merged.has_value());
  std::vector<Rule> want;
  if (!ours.Origins.empty()) want.push_back(ours);
  for (const auto& r : existing) {
    if (r.ID != bucket::xml::kRuleID) want.push_back(r);
  }
  FUZZ_CHECK(merged->has_value() == !want.empty());
  if (!*merged) return;
  auto back = bucket::xml::DecodeCORS(**merged);
  FUZZ_CHECK(back && back->size() == want.size());
  for (size_t i = 0; i < want.size(); i++) FUZZ_CHECK(Same((*back)[i], want[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)bucket::xml::DecodeError(text);
  (void)bucket::xml::DecodeUploadID(text);
  auto rules = bucket::xml::DecodeCORS(text);
  if (!rules) {
    FUZZ_CHECK(!bucket::xml::MergeCORS(text, bucket::xml::OwnRule({"https://a.example"})));
    return 0;
  }
  Merge(text, *rules, bucket::xml::OwnRule({"https://a.example", "http://127.0.0.1:8080"}));
  Merge(text, *rules, bucket::xml::OwnRule({}));
  return 0;
}
