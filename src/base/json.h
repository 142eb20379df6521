// JSON helpers over nlohmann/json: parsing without exceptions, typed field reads
// with the "missing means zero, wrong type is an error" rule, and string quoting
// for the hand-written serialisers of files whose key order is fixed.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The nesting of arrays and objects that ParseJson accepts by default: deeper
// than anything this system writes, shallow enough for recursive walks.
inline constexpr size_t kMaxJsonDepth = 32;

// Parses text; malformed JSON (including ill-formed UTF-8) and nesting deeper
// than max_depth are errors.
Result<Json> ParseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// Field readers for decoding records. A missing key or null leaves out unchanged;
// a value of the wrong type fails with "json: field KEY: ...". obj must be an object.
Status ReadField(const Json& obj, std::string_view key, std::string& out);
Status ReadField(const Json& obj, std::string_view key, int64_t& out);
Status ReadField(const Json& obj, std::string_view key, uint64_t& out);
Status ReadField(const Json& obj, std::string_view key, bool& out);
// A map from string to unsigned counter (version vectors, seen marks).
Status ReadField(const Json& obj, std::string_view key, std::map<std::string, uint64_t>& out);

// Fails unless v is an object; names what was expected in the error.
Status ExpectObject(const Json& v, std::string_view what);

// Appends s as a JSON string literal (quotes included). Control characters, the
// quote and the backslash are escaped; everything else is copied as it is.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonQuote(std::string_view s);

}  // namespace veltrane::base
