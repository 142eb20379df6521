#include "engine/cloud_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/frame.h"
#include "base/json.h"

namespace veltrane::engine {

namespace {

constexpr char kHeader = 'H';
constexpr char kStored = 'S';
constexpr char kRemoved = 'D';
constexpr int64_t kJournalVersion = 1;
// A path is a few kilobytes at most.
constexpr uint32_t kMaxFrame = 1 << 20;

bool HeaderNames(std::string_view body, const index::SnapshotMark& snapshot,
                 std::string_view bucket) {
  auto j = base::ParseJson(body);
  if (!j || !base::ExpectObject(*j, "journal header")) return false;
  int64_t version = 0;
  uint64_t size = 0, crc = 0;
  std::string b;
  if (!base::ReadField(*j, "journal", version) || !base::ReadField(*j, "bucket", b) ||
      !base::ReadField(*j, "snapshotSize", size) || !base::ReadField(*j, "snapshotCrc", crc)) {
    return false;
  }
  return version == kJournalVersion && b == bucket && size == snapshot.Size && crc == snapshot.Crc;
}

}  // namespace

CloudJournalContents DecodeCloudJournal(std::string_view bytes, const index::SnapshotMark& snapshot,
                                        std::string_view bucket) {
  CloudJournalContents out;
  size_t size = 0;
  auto head = base::NextFrame(bytes, kMaxFrame, size);
  if (!head || head->front() != kHeader || !HeaderNames(head->substr(1), snapshot, bucket)) {
    return out;
  }
  out.Matches = true;
  size_t at = size;
  out.HeaderEnd = at;
  out.GoodEnd = at;
  while (auto frame = base::NextFrame(bytes.substr(at), kMaxFrame, size)) {
    at += size;
    std::string_view body = frame->substr(1);
    if (frame->front() == kStored) {
      const size_t cut = body.find('\0');
      if (cut == std::string_view::npos) break;  // sound framing, unsound change
      out.Changes.push_back({std::string(body.substr(0, cut)), std::string(body.substr(cut + 1))});
    } else if (frame->front() == kRemoved) {
      out.Changes.push_back({std::string(body), ""});
    }
    out.GoodEnd = at;
  }
  return out;
}

void AppendCloudChange(std::string& out, const CloudChange& change) {
  if (change.Root.empty()) {
    base::AppendFrame(out, kRemoved, change.Path);
    return;
  }
  std::string body = change.Path;
  body += '\0';
  body += change.Root;
  base::AppendFrame(out, kStored, body);
}

base::Result<CloudJournal> CloudJournal::Create(const std::string& file,
                                                const index::SnapshotMark& snapshot,
                                                std::string_view bucket) {
  if (auto s = base::MkdirAll(std::string(base::DirName(file)), 0700); !s) {
    return base::Fail(s.error());
  }
  std::string body = "{\"journal\":" + std::to_string(kJournalVersion) + ",\"bucket\":";
  base::AppendJsonString(body, bucket);
  body += ",\"snapshotSize\":" + std::to_string(snapshot.Size) +
          ",\"snapshotCrc\":" + std::to_string(snapshot.Crc) + "}";
  std::string head;
  base::AppendFrame(head, kHeader, body);
  if (auto s = base::WriteFileAtomic(file, head, 0600, true); !s) return base::Fail(s.error());
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::FailErrno("open " + file, errno);
  return CloudJournal(std::move(fd), head.size(), head.size());
}

base::Result<CloudJournal> CloudJournal::Resume(const std::string& file,
                                                const CloudJournalContents& contents) {
  if (!contents.Matches) {
    return base::Fail("cloud: journal does not continue its snapshot", base::ErrorKind::kInvalid);
  }
  auto fd = base::ResumeFrames(file, contents.GoodEnd, false);
  if (!fd) return base::Fail(fd.error());
  return CloudJournal(std::move(*fd), contents.HeaderEnd, contents.GoodEnd);
}

base::Status CloudJournal::Append(std::string_view frames) {
  if (!fd_) return base::Fail("cloud: journal is not open", base::ErrorKind::kClosed);
  if (auto st = base::AppendFramesAt(fd_.Get(), size_, frames, false, "write cloud journal"); !st) {
    return st;
  }
  size_ += frames.size();
  return base::Ok();
}

}  // namespace veltrane::engine
