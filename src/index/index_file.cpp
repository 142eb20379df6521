#include "index/index_file.h"

#include <charconv>
#include <cstdint>

#include "base/json.h"
#include "index/version.h"

namespace veltrane::index {

namespace {

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Builds IndexData straight from parser events: no document tree is made, which
// halves the time and memory of loading a large index.
class IndexSax {
 public:
  IndexSax(IndexData& d, const RecordSink* sink) : d_(d), sink_(sink) {}
  // Reads one record object alone (as AppendRecordJson writes it) into sink.
  struct OneRecord {};
  IndexSax(IndexData& d, const RecordSink* sink, OneRecord) : d_(d), sink_(sink), one_(true) {}

  base::Status Result() const {
    // Checked first, because a parse that stopped early also leaves where_ short of kDone and the
    // specific message would be lost.
    if (!err_.empty()) return base::Fail(err_, base::ErrorKind::kInvalid);
    if (where_ != kDone)
      return base::Fail("json: index is not an object", base::ErrorKind::kInvalid);
    return base::Ok();
  }

  // nlohmann SAX interface: the library names these methods.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return skip_ > 0 || scalar(kNull, 0, 0, nullptr, false); }
  // As in the other value events, a value inside a skipped container is accepted unread, whatever
  // its type.
  bool boolean(bool v) { return skip_ > 0 || scalar(kBool, 0, 0, nullptr, v); }
  // The parser sends negative integers here and the rest to number_unsigned, so readers of signed
  // fields must accept both kinds.
  bool number_integer(int64_t v) { return skip_ > 0 || scalar(kInt, v, 0, nullptr, false); }
  bool number_unsigned(uint64_t v) { return skip_ > 0 || scalar(kUint, 0, v, nullptr, false); }
  // Known fields refuse this kind, so 5.0 is an error for "size" even though its value is whole.
  bool number_float(double, const std::string&) {
    return skip_ > 0 || scalar(kOther, 0, 0, nullptr, false);
  }
  bool string(std::string& v) { return skip_ > 0 || scalar(kString, 0, 0, &v, false); }
  bool binary(std::vector<uint8_t>&) { return skip_ > 0 || scalar(kOther, 0, 0, nullptr, false); }

  bool key(std::string& k) {
    if (skip_ == 0) key_.assign(k);
    return true;
  }

  bool start_object(size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (where_) {
      case kStart:
        if (one_) {
          rec_ = Record{};
          hasPath_ = false;
          where_ = kRecord;
          return true;
        }
        where_ = kTop;
        return true;
      case kTop:
        if (key_ == "records") return d_.Records.clear(), where_ = kRecords, true;
        if (key_ == "seen") return d_.Seen.clear(), where_ = kSeen, true;
        return container();
      case kRecords:
        recKey_ = key_;
        rec_ = Record{};
        hasPath_ = false;
        where_ = kRecord;
        return true;
      case kRecord:
        if (key_ == "version") return rec_.Version.clear(), where_ = kVersion, true;
        return container();
      default:
        return fail("expected unsigned counters");
    }
  }

  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    switch (where_) {
      case kTop:
        where_ = kDone;
        return true;
      case kRecords:
        where_ = kTop;
        return true;
      case kVersion:
        where_ = kRecord;
        return true;
      case kSeen:
        where_ = kTop;
        return true;
      case kRecord: {
        if (one_) return endOneRecord();
        where_ = kRecords;
        if (!hasPath_) {
          rec_.Path = recKey_;
        } else if (rec_.Path != recKey_) {
          err_ = "index: record key does not match its path";
          return false;
        }
        // A counter past the limit came from a peer before such counters were
        // refused; the record is left out, and the file is indexed afresh.
        if (!CountersInRange(rec_.Version)) return true;
        if (sink_) {
          (*sink_)(std::move(rec_));
          return true;
        }
        // Files are written in key order, so the hint makes each insert constant time.
        auto it = d_.Records.lower_bound(recKey_);
        if (it != d_.Records.end() && it->first == recKey_) {
          it->second = std::move(rec_);
        } else {
          d_.Records.emplace_hint(it, recKey_, std::move(rec_));
        }
        return true;
      }
      default:
        return fail("unbalanced object");
    }
  }

  bool start_array(size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (where_ == kTop || where_ == kRecord) return container();
    return fail(where_ == kStart ? "index is not an object" : "unexpected array");
  }
  // No check is needed: an array is let in only by raising skip_ or setting it to 1, so each end
  // has a level to take off.
  bool end_array() {
    --skip_;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    err_ = std::string("json: ") + ex.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  enum Where { kStart, kTop, kRecords, kRecord, kVersion, kSeen, kDone };
  enum Kind { kNull, kBool, kInt, kUint, kString, kOther };

  // The end of a record read alone: it must name its path.
  bool endOneRecord() {
    where_ = kDone;
    if (!hasPath_) return fail("record has no path");
    if (!CountersInRange(rec_.Version)) return fail("record counter out of range");
    if (sink_) (*sink_)(std::move(rec_));
    return true;
  }

  // Returning false makes the parser stop, and Result then reports the message stored here.
  bool fail(std::string_view what) {
    err_ = "json: " + std::string(what);
    return false;
  }
  bool typeError(std::string_view want) {
    err_ = "json: field " + key_ + ": expected " + std::string(want);
    return false;
  }

  // An object or array where the key names a scalar field, or an unknown key.
  bool container() {
    if (isKnownKey()) return typeError("a scalar");
    // Counts the container itself. For "x": {"a": [1]} under an unknown key x, skip_ goes 1, 2, 1,
    // 0, and normal reading resumes with the next key.
    skip_ = 1;
    return true;
  }

  bool isKnownKey() const {
    if (where_ == kTop) return key_ == "id" || key_ == "name" || key_ == "seq";
    return key_ == "path" || key_ == "size" || key_ == "mtime" || key_ == "root" ||
           key_ == "pieceSize" || key_ == "deleted" || key_ == "by" || key_ == "seq" ||
           key_ == "localMtime" || key_ == "mode";
  }

  // Null leaves out as it was, so a null "id" keeps the caller's value. The pointer v is set only
  // for kString and is not read before that check.
  bool readString(Kind k, std::string* v, std::string& out) {
    if (k == kNull) return true;
    if (k != kString) return typeError("a string");
    out.assign(*v);
    return true;
  }
  bool readSigned(Kind k, int64_t i, uint64_t u, int64_t& out) {
    if (k == kNull) return true;
    if (k == kInt) return out = i, true;
    // Values up to 9223372036854775807 fit; one more would turn negative in the cast and is
    // refused instead.
    if (k == kUint && u <= static_cast<uint64_t>(INT64_MAX))
      return out = static_cast<int64_t>(u), true;
    return typeError("an integer");
  }
  // A kInt is a negative number here, so -1 is a type error and does not wrap to a huge counter.
  bool readUnsigned(Kind k, uint64_t u, uint64_t& out) {
    if (k == kNull) return true;
    if (k == kUint) return out = u, true;
    return typeError("an unsigned integer");
  }

  bool scalar(Kind k, int64_t i, uint64_t u, std::string* s, bool b) {
    switch (where_) {
      case kStart:
        return fail("index is not an object");
      case kTop:
        if (key_ == "id") return readString(k, s, d_.ID);
        if (key_ == "name") return readString(k, s, d_.Name);
        if (key_ == "seq") return readUnsigned(k, u, d_.Seq);
        if (key_ == "records" || key_ == "seen") {
          if (k != kNull) return typeError("an object");
          (key_ == "records" ? (void)d_.Records.clear() : d_.Seen.clear());
          return true;
        }
        return true;  // unknown key
      case kRecords:
        return typeError("an object");
      case kRecord:
        if (key_ == "path") {
          hasPath_ = k != kNull;
          return readString(k, s, rec_.Path);
        }
        if (key_ == "size") return readSigned(k, i, u, rec_.Size);
        if (key_ == "mtime") return readSigned(k, i, u, rec_.Mtime);
        if (key_ == "root") return readString(k, s, rec_.Root);
        if (key_ == "pieceSize") return readSigned(k, i, u, rec_.PieceSize);
        if (key_ == "deleted") {
          if (k == kNull) return true;
          if (k != kBool) return typeError("a boolean");
          rec_.Deleted = b;
          return true;
        }
        if (key_ == "version") {
          if (k != kNull) return typeError("an object");
          rec_.Version.clear();
          return true;
        }
        if (key_ == "by") return readString(k, s, rec_.By);
        if (key_ == "seq") return readUnsigned(k, u, rec_.Seq);
        if (key_ == "localMtime") return readSigned(k, i, u, rec_.LocalMtime);
        if (key_ == "mode") {
          uint64_t mode = 0;
          if (!readUnsigned(k, u, mode)) return false;
          if (mode > kModeBits) return typeError("permission bits");
          rec_.Mode = static_cast<uint32_t>(mode);
          return true;
        }
        return true;  // unknown key
      case kVersion:
      case kSeen: {
        if (k != kUint) return typeError("unsigned counters");
        if (where_ == kVersion) {
          setCounter(rec_.Version, u);
        } else {
          setCounter(d_.Seen, u);
        }
        return true;
      }
      default:
        return fail("data after the index");
    }
  }

  // A repeated device keeps its last value. Files list devices in ascending order, so the end is
  // normally the right hint; in another order the insert is slower but still correct.
  template <typename Map>
  void setCounter(Map& m, uint64_t u) {
    auto it = m.find(key_);
    if (it != m.end()) {
      it->second = u;
    } else {
      m.emplace_hint(m.end(), key_, u);
    }
  }

  IndexData& d_;
  const RecordSink* sink_;
  bool one_ = false;  // the text is one record, not an index
  Where where_ = kStart;
  int skip_ = 0;  // depth inside a value of an unknown key
  std::string key_;
  std::string recKey_;
  Record rec_;
  bool hasPath_ = false;
  // Empty means no failure so far; Result depends on that.
  std::string err_;
};

template <typename Map>
void AppendCounters(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, k);
    out += ':';
    AppendNumber(out, v);
  }
  out += '}';
}

}  // namespace

void AppendIndexHead(std::string& out, std::string_view id, std::string_view name, uint64_t seq) {
  out += "{\"id\":";
  base::AppendJsonString(out, id);
  out += ",\"name\":";
  base::AppendJsonString(out, name);
  out += ",\"seq\":";
  AppendNumber(out, seq);
  out += ",\"records\":{";
}

// The key is written from r.Path, which DecodeIndex later compares with the record's own path. The
// caller must pass first as true exactly once, or the commas go wrong.
void AppendIndexRecord(std::string& out, bool first, const Record& r) {
  if (!first) out += ',';
  base::AppendJsonString(out, r.Path);
  out += ':';
  AppendRecordJson(out, r);
}

void AppendIndexTail(std::string& out, const std::map<std::string, uint64_t, std::less<>>& seen) {
  out += "},\"seen\":";
  AppendCounters(out, seen);
  out += '}';
}

void EncodeIndex(std::string& out, const IndexData& d) {
  // A size estimate that saves regrowing: 1000 records reserve 240256 bytes beyond what out holds.
  // A low guess costs only a reallocation.
  out.reserve(out.size() + 256 + d.Records.size() * 240);
  AppendIndexHead(out, d.ID, d.Name, d.Seq);
  bool first = true;
  for (const auto& [path, rec] : d.Records) {
    AppendIndexRecord(out, first, rec);
    first = false;
  }
  AppendIndexTail(out, d.Seen);
}

base::Status DecodeIndex(std::string_view text, IndexData& d) {
  return DecodeIndex(text, d, nullptr);
}

namespace {

base::Status Parse(std::string_view text, IndexSax& sax) {
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax);
  } catch (const std::exception& e) {
    return base::Fail(std::string("json: ") + e.what(), base::ErrorKind::kInvalid);
  }
  return sax.Result();
}

}  // namespace

base::Status DecodeIndex(std::string_view text, IndexData& d, const RecordSink* sink) {
  IndexSax sax(d, sink);
  return Parse(text, sax);
}

base::Result<Record> DecodeRecord(std::string_view text) {
  IndexData unused;
  Record out;
  RecordSink sink = [&out](Record&& r) { out = std::move(r); };
  IndexSax sax(unused, &sink, IndexSax::OneRecord{});
  if (auto s = Parse(text, sax); !s) return base::Fail(s.error());
  return out;
}

}  // namespace veltrane::index
