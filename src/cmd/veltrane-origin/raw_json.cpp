#include "cmd/veltrane-origin/raw_json.h"

#include <string>

#include "base/json.h"

namespace veltrane::origin {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// The index after the closing quote of the string literal whose opening quote is at i.
size_t StringEnd(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;  // the escaped character, which may be a quote
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// The index after the value that starts at i. Nesting is counted, not recursed into,
// so the depth of the value costs nothing but the pass over it.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == kNone) return kNone;
        i--;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return kNone;
  }
  // A number, true, false or null.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) i++;
  return i;
}

// Whether the string literal LITERAL (quotes included) spells KEY.
bool KeyIs(std::string_view literal, std::string_view key) {
  std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == kNone) return inner == key;
  auto decoded = base::ParseJson(literal);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view object, std::string_view key) {
  std::string_view s = object;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipSpace(s, i + 1);
  std::optional<std::string_view> found;
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = StringEnd(s, i);
    if (keyEnd == kNone) return std::nullopt;
    std::string_view literal = s.substr(i, keyEnd - i);
    i = SkipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = SkipSpace(s, i + 1);
    if (i >= s.size()) return std::nullopt;
    size_t valueEnd = ValueEnd(s, i);
    if (valueEnd == kNone) return std::nullopt;
    if (KeyIs(literal, key)) found = s.substr(i, valueEnd - i);
    i = SkipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return found;
}

}  // namespace veltrane::origin
