// Signature Version 4 for the storage service ("s3"): percent-encoding, the
// canonical request, the signing key, the Authorization header and the
// query-string form of presigned links.
//
// Pure functions of their arguments (the time is always passed in, so a fixed
// clock gives fixed signatures); thread-safe. Credentials carry the secret key,
// which only ever enters an HMAC: never print or log a Credentials value.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::bucket::sigv4 {

using TimePoint = std::chrono::system_clock::time_point;

// SHA-256 of empty content, the payload hash of requests without a body.
inline constexpr std::string_view kEmptyPayload =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The payload hash of bodies streamed without hashing them first.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The longest validity of a presigned link, 7 days.
inline constexpr std::chrono::seconds kMaxExpiry{604800};

// Query parameters: names and values as they are, not yet encoded; a name may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;
// Headers to sign: lower-case names to values.
using Headers = std::map<std::string, std::string>;

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
};

// Byte by byte: A-Z a-z 0-9 - . _ ~ stay, "/" stays when keepSlash, anything else
// becomes %XX with upper-case hexadecimal digits.
std::string UriEncode(std::string_view text, bool keepSlash);

// Names and values encoded (slash too) and joined as name=value with "&", sorted by
// encoded name, then by encoded value. An empty value gives "name=".
std::string CanonicalQuery(const Params& params);

// The time as 20261215T093000Z (UTC).
std::string AmzDate(TimePoint t);

// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);
// Standard base64 of the MD5 of data (the Content-MD5 header).
std::string Md5Base64(std::string_view data);

// HMAC-SHA256 of "AWS4"+secret over the date (8 digits), then region, "s3",
// "aws4_request", each result keying the next step.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region);

// The canonical request: method, path, query, one "name:value\n" per header (values
// trimmed, inner runs of blanks made one), signed header names, payload hash.
std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view query,
                             const Headers& headers, std::string_view payloadHash);

struct Signature {
  std::string SignedHeaders;  // sorted names joined with ";"
  std::string Value;          // lower-case hexadecimal
};

// The signature over a canonical request made at amzDate.
Signature Sign(const Credentials& cred, std::string_view amzDate, std::string_view canonicalRequest,
               std::string_view signedHeaders);

// Header form: adds "x-amz-date" and "x-amz-content-sha256" to headers (which must
// hold "host" and the extra headers, names lower-case) and answers the value of
// the Authorization header.
std::string SignHeaders(const Credentials& cred, std::string_view method, std::string_view path,
                        const Params& query, Headers& headers, std::string_view payloadHash,
                        TimePoint t);

// Query-string form: the canonical query of a presigned link (X-Amz-Algorithm,
// -Credential, -Date, -Expires, -SignedHeaders and -Signature). The headers signed
// are "host" and extra (names lower-case), which the link's user must then send
// with exactly these values. expires is cut to 1 s .. 7 days.
std::string PresignQuery(const Credentials& cred, std::string_view method, std::string_view path,
                         std::string_view host, std::chrono::seconds expires, TimePoint t,
                         const Headers& extra = {});

}  // namespace veltrane::bucket::sigv4
