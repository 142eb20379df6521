// The version list that the origin serves for updates. It is checked against the
// publisher's signature only after it decodes, so the decoder sees it as anyone may
// write it: what decodes must read back the same, its signed text must be the six
// lines it promises, and no signature but the publisher's may pass. Version texts
// must order strictly.
#include <string>

#include "base/json.h"
#include "check.h"
#include "update/manifest.h"
#include "update/version.h"

namespace {

using namespace veltrane;

// A key nobody holds the private half of: no list may verify against it.
const std::string kKey(32, '\x5a');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string_view other = "0.7.1";
  FUZZ_CHECK(!update::Newer(text, text));
  FUZZ_CHECK(!(update::Newer(text, other) && update::Newer(other, text)));

  auto m = update::DecodeManifest(text);
  if (!m) return 0;
  FUZZ_CHECK(!m->Version.empty() && m->Size > 0 && m->Sha256.size() == 64);
  FUZZ_CHECK(!m->File.empty() && m->File.find_first_of("/\\") == std::string::npos);
  const std::string name = update::ManifestFor("linux", "amd64");
  std::string signedText = update::SignedText(name, *m);
  size_t lines = 0;
  for (char c : signedText) lines += c == '\n';
  FUZZ_CHECK(lines == 6 && signedText.ends_with('\n'));
  FUZZ_CHECK(!update::VerifyManifest(*m, name, kKey));

  base::Json j = {{"version", m->Version},
                  {"file", m->File},
                  {"size", m->Size},
                  {"sha256", m->Sha256},
                  {"signature", m->Signature}};
  auto again = update::DecodeManifest(j.dump());
  FUZZ_CHECK(again && again->Version == m->Version && again->File == m->File &&
             again->Size == m->Size && again->Sha256 == m->Sha256 &&
             again->Signature == m->Signature);
  FUZZ_CHECK(update::SignedText(name, *again) == signedText);
  return 0;
}
