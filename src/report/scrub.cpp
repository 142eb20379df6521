#include "report/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <span>

namespace veltrane::report {

namespace {

// Stands for a blank inside a private word while the patterns run, so that a folder
// path with a blank in it is taken whole by the path pattern. RE2's \s does not
// include it.
constexpr char kJoin = '\x1f';

struct Rule {
  Rule(const char* pattern, const char* rewriteText) : Re(pattern), Rewrite(rewriteText) {}
  RE2 Re;
  const char* Rewrite;
};

// Paths, addresses, e-mails, URLs and IP addresses, in the order they are applied.
// Never freed, like the other patterns: a report may still be scrubbed while the
// process exits.
constexpr size_t kPlaceRules = 7;
std::span<const Rule> PlaceRules() {
  static const Rule* rules = new Rule[kPlaceRules]{
      {R"((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>]+)", "<url>"},
      {R"([\w.+-]+@[\w-]+(\.[\w-]+)+)", "<email>"},
      {R"(\\\\[^\s"'<>]+)", "<path>"},              // \\server\share
      {R"(\b[A-Za-z]:[\\/][^\s"'<>]*)", "<path>"},  // C:\ and C:/
      // The character before the path stays.
      {R"((^|[\s="'(])~?/(Users|home|private|var|tmp|Volumes|storage|data|mnt|media|sdcard|)"
       R"(root)\b[^\s"'<>]*)",
       R"(\1<path>)"},
      {R"(\b(\d{1,3}\.){3}\d{1,3}(:\d+)?\b)", "<ip>"},
      {R"((?i)\b([0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b|\b([0-9a-f]{1,4}:)+:([0-9a-f]{1,4}:?)*)",
       "<ip>"},
  };
  return {rules, kPlaceRules};
}

// Attributes whose value names a place, a person or a secret: the name stays.
const RE2& AttributeRule() {
  static const RE2* re = new RE2(
      R"((?i)\b(path|paths|file|files|name|folder|folders|dir|room|share|to|from|target|device|)"
      R"(devicename|key|secret|code|bucket|endpoint|url|user|email|address|addr|ip|remote|local|)"
      R"(candidate)=("(?:[^"\\]|\\.)*"|\S+))");
  return *re;
}

const RE2& IDRule() {
  static const RE2* re = new RE2(R"((?i)\b[a-z0-9]{16,}\b)");
  return *re;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Joined(std::string word) {
  for (char& c : word) {
    if (std::isspace(static_cast<unsigned char>(c))) c = kJoin;
  }
  return word;
}

// Identifiers: runs of 16 or more letters and digits that hold both.
void ReplaceIDs(std::string& text) {
  std::string out;
  re2::StringPiece input(text), match;
  size_t at = 0, from = 0;
  while (from <= text.size() &&
         IDRule().Match(input, from, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    size_t end = start + match.size();
    bool digit = std::any_of(match.begin(), match.end(),
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    bool letter = std::any_of(match.begin(), match.end(),
                              [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (digit && letter) {
      out.append(text, at, start - at);
      out += "<id>";
      at = end;
    }
    from = end;
  }
  if (at == 0) return;
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string Scrub(std::string_view input, const std::vector<std::string>& words) {
  std::vector<std::string> sorted;
  for (const auto& w : words) {
    std::string t = Trim(w);
    if (t.size() > 2) sorted.push_back(std::move(t));
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string text(input);
  for (const auto& w : sorted) {
    if (w.find_first_of(" \t\n\r\f\v") != std::string::npos) ReplaceAll(text, w, Joined(w));
  }
  for (const auto& rule : PlaceRules()) RE2::GlobalReplace(&text, rule.Re, rule.Rewrite);
  for (const auto& w : sorted) {
    ReplaceAll(text, Joined(w), "<hidden>");
    ReplaceAll(text, w, "<hidden>");
  }
  std::replace(text.begin(), text.end(), kJoin, ' ');
  RE2::GlobalReplace(&text, AttributeRule(), R"(\1=<hidden>)");
  ReplaceIDs(text);
  return text;
}

}  // namespace veltrane::report
