// The XML that the storage service answers and that the client sends: error
// bodies, the id of a multipart upload, the completion of one, and the bucket's
// CORS configuration.
//
// Decoding is done with pugixml, which expands no external entities; elements are
// matched by local name (a namespace prefix is ignored). Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::bucket::xml {

// The elements "Code" and "Message" under the root element of a refusal.
struct ErrorBody {
  std::string Code;
  std::string Message;
};
// Both empty when the body does not decode.
ErrorBody DecodeError(std::string_view body);

// "UploadId" under the root element; empty when absent or when the body does not decode.
std::string DecodeUploadID(std::string_view body);

// One uploaded part of a multipart upload.
struct Part {
  int Number = 0;    // "PartNumber"
  std::string ETag;  // "ETag", as the service answered it
};
// <CompleteMultipartUpload> with one <Part> per part, in the given order.
std::string CompleteBody(const std::vector<Part>& parts);

// One CORS rule.
struct Rule {
  std::string ID;                    // "ID"
  std::vector<std::string> Origins;  // "AllowedOrigin"
  std::vector<std::string> Methods;  // "AllowedMethod"
  std::vector<std::string> Headers;  // "AllowedHeader"
  std::vector<std::string> Expose;   // "ExposeHeader"
  int MaxAge = 0;                    // "MaxAgeSeconds"
};

// The ID that marks the rule this program owns in a bucket's CORS configuration.
inline constexpr std::string_view kRuleID = "veltrane";

// This program's rule for the origins: GET, PUT and HEAD, any request header, the
// response headers ETag, Content-Length and Content-Range visible, cached 3600 s.
Rule OwnRule(const std::vector<std::string>& origins);

// The bucket's configuration with ours in it. existing is the current
// configuration (empty: the bucket has none); every rule in it stays as it is,
// except an earlier rule of ours (ID kRuleID), which is dropped. ours goes first,
// so that its origins meet it before any broader rule; a rule without origins is
// left out. nullopt: no rule remains. A configuration that does not decode fails.
base::Result<std::optional<std::string>> MergeCORS(std::string_view existing, const Rule& ours);

// The rules of a configuration, in order (for tests and diagnostics).
base::Result<std::vector<Rule>> DecodeCORS(std::string_view body);

}  // namespace veltrane::bucket::xml
