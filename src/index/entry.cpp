#include "index/entry.h"

#include <charconv>

#include "index/path.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::index {

bool SameContent(const Entry& a, const Entry& b) {
  if (a.Deleted || b.Deleted) return a.Deleted && b.Deleted;
  return a.Root == b.Root && a.Size == b.Size;
}

base::Status Valid(const Entry& e) {
  if (auto p = CleanPath(e.Path); !p) return base::Fail(p.error());
  if (e.Version.empty() || e.Version.size() > 64 || !CountersInRange(e.Version)) {
    return base::Fail("index: version vector is empty or too large", base::ErrorKind::kInvalid);
  }
  if (!e.Deleted && (e.Size < 0 || e.Root.size() != pcp::kHashTextSize ||
                     e.PieceSize != pcp::PieceSize(e.Size))) {
    return base::Fail("index: content description is not valid", base::ErrorKind::kInvalid);
  }
  if (e.Mode & ~kModeBits) {
    return base::Fail("index: mode holds more than permission bits", base::ErrorKind::kInvalid);
  }
  return base::Ok();
}

namespace {

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendKey(std::string& out, std::string_view quotedKeyColon) {
  out += quotedKeyColon;
}

}  // namespace

void AppendEntryJson(std::string& out, const Entry& e) {
  AppendKey(out, "{\"path\":");
  base::AppendJsonString(out, e.Path);
  AppendKey(out, ",\"size\":");
  AppendNumber(out, e.Size);
  AppendKey(out, ",\"mtime\":");
  AppendNumber(out, e.Mtime);
  if (!e.Root.empty()) {
    AppendKey(out, ",\"root\":");
    base::AppendJsonString(out, e.Root);
  }
  if (e.PieceSize != 0) {
    AppendKey(out, ",\"pieceSize\":");
    AppendNumber(out, e.PieceSize);
  }
  if (e.Deleted) AppendKey(out, ",\"deleted\":true");
  AppendKey(out, ",\"version\":{");
  bool first = true;
  for (const auto& [dev, n] : e.Version) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, dev);
    out += ':';
    AppendNumber(out, n);
  }
  out += '}';
  if (!e.By.empty()) {
    AppendKey(out, ",\"by\":");
    base::AppendJsonString(out, e.By);
  }
  if (e.Mode != 0) {
    AppendKey(out, ",\"mode\":");
    AppendNumber(out, e.Mode);
  }
  out += '}';
}

void AppendRecordJson(std::string& out, const Record& r) {
  AppendEntryJson(out, r);
  out.pop_back();  // reopen the object for the record's own keys
  AppendKey(out, ",\"seq\":");
  AppendNumber(out, r.Seq);
  if (r.LocalMtime != 0) {
    AppendKey(out, ",\"localMtime\":");
    AppendNumber(out, r.LocalMtime);
  }
  out += '}';
}

base::Result<Entry> DecodeEntry(const base::Json& obj) {
  if (auto s = base::ExpectObject(obj, "entry"); !s) return base::Fail(s.error());
  Entry e;
  base::Status s;
  if (!(s = base::ReadField(obj, "path", e.Path)) || !(s = base::ReadField(obj, "size", e.Size)) ||
      !(s = base::ReadField(obj, "mtime", e.Mtime)) ||
      !(s = base::ReadField(obj, "root", e.Root)) ||
      !(s = base::ReadField(obj, "pieceSize", e.PieceSize)) ||
      !(s = base::ReadField(obj, "deleted", e.Deleted)) ||
      !(s = base::ReadField(obj, "version", e.Version)) ||
      !(s = base::ReadField(obj, "by", e.By))) {
    return base::Fail(s.error());
  }
  int64_t mode = 0;
  if (!(s = base::ReadField(obj, "mode", mode))) return base::Fail(s.error());
  if (mode < 0 || mode > kModeBits) {
    return base::Fail("index: mode holds more than permission bits", base::ErrorKind::kInvalid);
  }
  e.Mode = static_cast<uint32_t>(mode);
  return e;
}

}  // namespace veltrane::index
