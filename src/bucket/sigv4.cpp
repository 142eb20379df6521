#include "bucket/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/base64.h"
#include "base/percent.h"

namespace veltrane::bucket::sigv4 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

// Surrounding blanks removed and every inner run of blanks made one space: the
// form the service compares, so that a value with two spaces still verifies.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool gap = false;
  for (char c : v) {
    if (Blank(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::string Scope(std::string_view date, std::string_view region) {
  std::string s(date);
  s += '/';
  s += region;
  s += "/s3/aws4_request";
  return s;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  return base::PercentEncode(text, keepSlash);
}

std::string CanonicalQuery(const Params& params) {
  // The service sorts the encoded pairs; sorting raw names would differ for
  // bytes that encoding moves (a non-ASCII name before or after "z").
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) {
    encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string AmzDate(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Sha256Hex(std::string_view data) {
  return Hex(Digest(EVP_sha256(), data));
}

std::string Md5Base64(std::string_view data) {
  return base::StdEncode(Digest(EVP_md5(), data));
}

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region) {
  std::string key = "AWS4";
  key += secret;
  std::string k = Hmac(key, date);
  k = Hmac(k, region);
  k = Hmac(k, "s3");
  return Hmac(k, "aws4_request");
}

std::string CanonicalRequest(std::string_view method, std::string_view path, std::string_view query,
                             const Headers& headers, std::string_view payloadHash) {
  std::string cr;
  cr += method;
  cr += '\n';
  cr += path;
  cr += '\n';
  cr += query;
  cr += '\n';
  std::string names;
  for (const auto& [name, value] : headers) {
    cr += name;
    cr += ':';
    cr += TrimAll(value);
    cr += '\n';
    if (!names.empty()) names += ';';
    names += name;
  }
  cr += '\n';
  cr += names;
  cr += '\n';
  cr += payloadHash;
  return cr;
}

Signature Sign(const Credentials& cred, std::string_view amzDate, std::string_view canonicalRequest,
               std::string_view signedHeaders) {
  std::string_view date = amzDate.substr(0, 8);
  std::string sts(kAlgorithm);
  sts += '\n';
  sts += amzDate;
  sts += '\n';
  sts += Scope(date, cred.Region);
  sts += '\n';
  sts += Sha256Hex(canonicalRequest);
  std::string key = SigningKey(cred.SecretKey, date, cred.Region);
  return Signature{.SignedHeaders = std::string(signedHeaders), .Value = Hex(Hmac(key, sts))};
}

namespace {

std::string SignedNames(const Headers& headers) {
  std::string names;
  for (const auto& [name, value] : headers) {
    if (!names.empty()) names += ';';
    names += name;
  }
  return names;
}

}  // namespace

std::string SignHeaders(const Credentials& cred, std::string_view method, std::string_view path,
                        const Params& query, Headers& headers, std::string_view payloadHash,
                        TimePoint t) {
  std::string amzDate = AmzDate(t);
  headers["x-amz-date"] = amzDate;
  headers["x-amz-content-sha256"] = std::string(payloadHash);
  std::string cr = CanonicalRequest(method, path, CanonicalQuery(query), headers, payloadHash);
  Signature sig = Sign(cred, amzDate, cr, SignedNames(headers));
  std::string auth(kAlgorithm);
  auth += " Credential=" + cred.AccessKey + "/" + Scope(amzDate.substr(0, 8), cred.Region);
  auth += ", SignedHeaders=" + sig.SignedHeaders;
  auth += ", Signature=" + sig.Value;
  return auth;
}

std::string PresignQuery(const Credentials& cred, std::string_view method, std::string_view path,
                         std::string_view host, std::chrono::seconds expires, TimePoint t,
                         const Headers& extra) {
  expires = std::clamp(expires, std::chrono::seconds(1), kMaxExpiry);
  std::string amzDate = AmzDate(t);
  Params params = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", cred.AccessKey + "/" + Scope(amzDate.substr(0, 8), cred.Region)},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Expires", std::to_string(expires.count())},
  };
  Headers headers = extra;
  headers["host"] = std::string(host);
  const std::string names = SignedNames(headers);
  params.emplace_back("X-Amz-SignedHeaders", names);
  std::string cr =
      CanonicalRequest(method, path, CanonicalQuery(params), headers, kUnsignedPayload);
  Signature sig = Sign(cred, amzDate, cr, names);
  params.emplace_back("X-Amz-Signature", sig.Value);
  return CanonicalQuery(params);
}

}  // namespace veltrane::bucket::sigv4
