// config.json as a user may have edited it: what decodes must be written and read
// back as the same record, and the words kept out of error reports must be found
// for whatever it holds.
#include "app/config.h"

#include <string>

#include "check.h"

namespace {

using namespace veltrane;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = app::DecodeConfig(fuzz::Text(data, size));
  if (!c) return 0;
  std::string text = app::EncodeConfig(*c);
  auto again = app::DecodeConfig(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *c);
  FUZZ_CHECK(app::EncodeConfig(*again) == text);

  for (const auto& w : app::PrivateWords(*c)) FUZZ_CHECK(w.size() > 2);
  return 0;
}
