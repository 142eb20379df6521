#include "index/path.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "pcp/digest.h"

namespace veltrane::index {

namespace {

// Length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0 when there is none.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// The bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069,
// given a valid sequence of length n at s[i].
bool IsBidi(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 2) return b(0) == 0xD8 && b(1) == 0x9C;
  if (n != 3 || b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);
  if (b(1) == 0x81) return b(2) >= 0xA6 && b(2) <= 0xA9;
  return false;
}

bool IsForbiddenAscii(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*' ||
         c == '"';
}

bool IsDeviceName(std::string_view elem) {
  std::string_view stem = elem.substr(0, elem.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  char up[4];
  for (size_t i = 0; i < stem.size(); i++) {
    up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[i])));
  }
  std::string_view u(up, stem.size());
  if (u.size() == 3) return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
  return (u.substr(0, 3) == "COM" || u.substr(0, 3) == "LPT") && u[3] >= '1' && u[3] <= '9';
}

bool ElementOk(std::string_view e) {
  if (e.empty() || e == "." || e == "..") return false;
  if (e.back() == '.' || e.back() == ' ') return false;
  if (e.starts_with(kReservedPrefix)) return false;
  for (size_t i = 0; i < e.size();) {
    size_t n = Utf8Len(e, i);
    if (n == 0) return false;
    if (n == 1 && IsForbiddenAscii(static_cast<unsigned char>(e[i]))) return false;
    if (IsBidi(e, i, n)) return false;
    i += n;
  }
  return !IsDeviceName(e);
}

bool IsSpaceAt(std::string_view s, size_t i, size_t n) {
  // Unicode white space: ASCII, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r');
  if (n == 2) return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
  if (n != 3) return false;
  if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;
  if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;
  if (b(0) != 0xE2) return false;
  if (b(1) == 0x80) return b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;
  return b(1) == 0x81 && b(2) == 0x9F;
}

// The device name as it may appear inside a file name.
std::string DeviceLabel(std::string_view by) {
  std::string out;
  for (size_t i = 0; i < by.size();) {
    size_t n = Utf8Len(by, i);
    if (n == 0) {  // not UTF-8: a byte that no path may hold
      out += '_';
      i++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(by[i]);
    if ((n == 1 && (IsForbiddenAscii(c) || c == '/' || c == '\\')) || IsBidi(by, i, n)) {
      out += '_';
    } else {
      out.append(by.substr(i, n));
    }
    i += n;
  }
  // Cut to 32 bytes, but never inside a character: a split character would make the
  // name invalid UTF-8, which no index path may be.
  if (out.size() > 32) {
    size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  // Trim surrounding white space (whole characters).
  size_t start = 0;
  while (start < out.size()) {
    size_t n = Utf8Len(out, start);
    if (!IsSpaceAt(out, start, n)) break;
    start += n;
  }
  size_t end = out.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) k--;
    if (!IsSpaceAt(out, k, end - k)) break;
    end = k;
  }
  return out.substr(start, end - start);
}

}  // namespace

bool IsCleanElement(std::string_view e) {
  return ElementOk(e);
}

base::Result<std::string> CleanPath(std::string_view p) {
  if (!IsCleanPath(p)) {
    return base::Fail("index: path is not a plain relative path", base::ErrorKind::kInvalid);
  }
  return std::string(p);
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathBytes || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos) return false;
  // Element checks also cover the clean form: "//", a trailing "/", "." and ".."
  // all show up as refused elements.
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view e = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!ElementOk(e)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string ConflictPath(std::string_view path, std::string_view by, int64_t atMs) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view stem = base, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }

  int64_t secs = atMs / 1000 - (atMs % 1000 < 0 ? 1 : 0);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);

  std::string out(dir);
  out.append(stem);
  out += " (衝突 ";
  out += DeviceLabel(by);
  out += ' ';
  out += when;
  out += ')';
  out.append(ext);
  return out;
}

std::string PartPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(start);
  std::string out(path);
  if (name.size() + kPartSuffix.size() > kMaxNameBytes) {
    // A long name keeps as much of itself as fits, so that the part file is still
    // recognisable; the hash keeps names with the same beginning apart.
    constexpr size_t kHashChars = 16;
    size_t keep = kMaxNameBytes - kPartSuffix.size() - kHashChars - 1;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) keep--;
    out.resize(start + keep);
    out += '~';
    out += pcp::PieceHash(name).substr(0, kHashChars);
  }
  out.append(kPartSuffix);
  return out;
}

namespace {

// ASCII case-insensitive equality against a lower-case pattern; called once per file
// in a scan, so it does not allocate.
bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  }
  return true;
}

bool EndsWithLower(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && EqualsLower(s.substr(s.size() - lower.size()), lower);
}

}  // namespace

bool Ignored(std::string_view name) {
  return EndsWithLower(name, kPartSuffix) || name.starts_with("~$") ||
         EqualsLower(name, "thumbs.db") || EqualsLower(name, "desktop.ini") ||
         EqualsLower(name, ".ds_store") || EndsWithLower(name, ".tmp");
}

}  // namespace veltrane::index
