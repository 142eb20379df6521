#include "base/json.h"

#include <cstdio>

namespace veltrane::base {

namespace {

// The deepest nesting of arrays and objects in text, counted outside strings.
// Stops counting once limit is passed, so a hostile text costs one pass.
size_t NestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, size_t maxDepth) {
  // Serialising, copying and comparing nested values recurses once per level, so
  // a deep document from outside could overflow the stack long after parsing.
  if (NestingDepth(text, maxDepth) > maxDepth) {
    return Fail("json: nested too deeply", ErrorKind::kInvalid);
  }
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what(), ErrorKind::kInvalid);
  }
}

namespace {

const Json* Find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<Error> TypeError(std::string_view key, std::string_view want) {
  return Fail("json: field " + std::string(key) + ": expected " + std::string(want),
              ErrorKind::kInvalid);
}

}  // namespace

Status ReadField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(key, "a string");
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Find(obj, key);
  if (!v) return Ok();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, "a 64-bit integer");
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (!v->is_number_integer()) return TypeError(key, "an integer");
  out = v->get<int64_t>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, uint64_t& out) {
  const Json* v = Find(obj, key);
  if (!v) return Ok();
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return Ok();
  }
  return TypeError(key, "an unsigned integer");
}

Status ReadField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return TypeError(key, "a boolean");
  out = v->get<bool>();
  return Ok();
}

Status ReadField(const Json& obj, std::string_view key, std::map<std::string, uint64_t>& out) {
  const Json* v = Find(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return TypeError(key, "an object");
  std::map<std::string, uint64_t> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_number_unsigned()) return TypeError(key, "unsigned counters");
    m[it.key()] = it.value().get<uint64_t>();
  }
  out = std::move(m);
  return Ok();
}

Status ExpectObject(const Json& v, std::string_view what) {
  if (!v.is_object()) {
    return Fail("json: " + std::string(what) + " is not an object", ErrorKind::kInvalid);
  }
  return Ok();
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace veltrane::base
