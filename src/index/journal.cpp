#include "index/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/crc32c.h"
#include "base/file.h"
#include "base/frame.h"
#include "base/json.h"
#include "index/index_file.h"

namespace veltrane::index {

namespace {

constexpr char kHeader = 'H';
constexpr char kRecord = 'R';
constexpr char kBatchEnd = 'E';
constexpr int64_t kJournalVersion = 1;

template <typename T>
void AppendNumber(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::optional<std::string_view> NextFrame(std::string_view rest, size_t& size) {
  return base::NextFrame(rest, kMaxJournalFrame, size);
}

bool HeaderNames(std::string_view body, const SnapshotMark& snapshot) {
  auto j = base::ParseJson(body);
  if (!j || !base::ExpectObject(*j, "journal header")) return false;
  int64_t version = 0;
  uint64_t size = 0, crc = 0;
  if (!base::ReadField(*j, "journal", version) || !base::ReadField(*j, "snapshotSize", size) ||
      !base::ReadField(*j, "snapshotCrc", crc)) {
    return false;
  }
  return version == kJournalVersion && size == snapshot.Size && crc == snapshot.Crc;
}

// A record frame's record, when it decodes and Valid takes it.
std::optional<Record> ValidRecord(std::string_view body) {
  auto r = DecodeRecord(body);
  if (!r || !Valid(*r)) return std::nullopt;
  return std::move(*r);
}

}  // namespace

SnapshotMark MarkOf(std::string_view snapshot) {
  return {snapshot.size(), base::Crc32c(snapshot)};
}

JournalContents DecodeJournal(std::string_view bytes, const SnapshotMark& snapshot) {
  JournalContents out;
  size_t at = 0, size = 0;
  auto head = NextFrame(bytes, size);
  if (!head || head->front() != kHeader || !HeaderNames(head->substr(1), snapshot)) return out;
  out.Matches = true;
  at = size;
  out.GoodEnd = at;
  std::vector<Record> batch;
  size_t refused = 0;  // in batch
  while (auto frame = NextFrame(bytes.substr(at), size)) {
    at += size;
    std::string_view body = frame->substr(1);
    if (frame->front() == kRecord) {
      if (auto r = ValidRecord(body)) {
        batch.push_back(std::move(*r));
      } else {
        refused++;
      }
    } else if (frame->front() == kBatchEnd) {
      IndexData d;
      if (!DecodeIndex(body, d)) break;  // sound framing, unsound end: trust nothing after
      for (auto& r : batch) out.Records.push_back(std::move(r));
      batch.clear();
      out.Refused += refused;
      refused = 0;
      out.HasBatch = true;
      out.Seq = d.Seq;
      out.Seen = std::move(d.Seen);
      out.GoodEnd = at;
    }
  }
  out.Dropped = bytes.size() - out.GoodEnd;
  return out;
}

base::Result<JournalContents> ReadJournal(const std::string& file, const SnapshotMark& snapshot) {
  auto bytes = base::ReadFile(file);
  if (!bytes) {
    if (bytes.error().Is(base::ErrorKind::kNotFound)) return JournalContents{};
    return base::Fail(bytes.error());
  }
  return DecodeJournal(*bytes, snapshot);
}

void AppendJournalFrame(std::string& out, char kind, std::string_view body) {
  base::AppendFrame(out, kind, body);
}

void AppendJournalHeader(std::string& out, const SnapshotMark& snapshot) {
  std::string body = "{\"journal\":";
  AppendNumber(body, kJournalVersion);
  body += ",\"snapshotSize\":";
  AppendNumber(body, snapshot.Size);
  body += ",\"snapshotCrc\":";
  AppendNumber(body, snapshot.Crc);
  body += '}';
  AppendJournalFrame(out, kHeader, body);
}

void AppendJournalBatch(std::string& out, const JournalBatch& batch) {
  std::string body;
  for (const auto& r : batch.Records) {
    body.clear();
    AppendRecordJson(body, r);
    AppendJournalFrame(out, kRecord, body);
  }
  body = "{\"seq\":";
  AppendNumber(body, batch.Seq);
  body += ",\"seen\":{";
  bool first = true;
  for (const auto& [device, n] : batch.Seen) {
    if (!first) body += ',';
    first = false;
    base::AppendJsonString(body, device);
    body += ':';
    AppendNumber(body, n);
  }
  body += "}}";
  AppendJournalFrame(out, kBatchEnd, body);
}

base::Result<JournalWriter> JournalWriter::Create(const std::string& file,
                                                  const SnapshotMark& snapshot) {
  if (auto s = base::MkdirAll(std::string(base::DirName(file)), 0700); !s) {
    return base::Fail(s.error());
  }
  std::string head;
  AppendJournalHeader(head, snapshot);
  if (auto s = base::WriteFileAtomic(file, head, 0600, true); !s) return base::Fail(s.error());
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::FailErrno("open " + file, errno);
  return JournalWriter(std::move(fd), head.size());
}

base::Result<JournalWriter> JournalWriter::Resume(const std::string& file,
                                                  const JournalContents& contents) {
  if (!contents.Matches) {
    return base::Fail("index: journal does not continue its snapshot", base::ErrorKind::kInvalid);
  }
  auto fd = base::ResumeFrames(file, contents.GoodEnd, true);
  if (!fd) return base::Fail(fd.error());
  return JournalWriter(std::move(*fd), contents.GoodEnd);
}

base::Status JournalWriter::Append(const JournalBatch& batch) {
  if (!fd_) return base::Fail("index: journal is not open", base::ErrorKind::kClosed);
  std::string bytes;
  AppendJournalBatch(bytes, batch);
  // A batch cut short ends without its end frame: reading drops it.
  if (auto st = base::AppendFramesAt(fd_.Get(), size_, bytes, true, "write journal"); !st) {
    return st;
  }
  size_ += bytes.size();
  return base::Ok();
}

}  // namespace veltrane::index
