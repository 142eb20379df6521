// PutFile: a file streamed in one request, or above kPartSize as a multipart
// upload whose parts go up a few at a time from one shared descriptor (pread).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/fd.h"
#include "base/task.h"
#include "bucket/client.h"
#include "bucket/core.h"
#include "bucket/xml.h"

namespace veltrane::bucket {
namespace {

// The size of a part, and the size above which a file goes up in parts.
constexpr uint64_t kPartSize = 64ull << 20;
// Parts in flight at once.
constexpr int kPartsAtOnce = 4;
// The service takes at most this many parts in one upload.
constexpr uint64_t kMaxParts = 10000;
// Most of the completion's answer that is read.
constexpr size_t kCompleteAnswerMax = 65536;
// How long the abort of a failed upload may take.
constexpr auto kAbortLimit = std::chrono::seconds(30);

// The first error of the parts; later ones (the others being cancelled) are dropped.
class FirstError {
 public:
  void Set(base::Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error> Get() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

// Asks the service to drop the parts of a failed upload. It runs with a context of
// its own, so that a cancelled caller still cleans up; its outcome is ignored.
void Abort(Core& impl, const std::string& key, const std::string& uploadID) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kAbortLimit);
  (void)impl.Send(ctx, MakeCall("DELETE", key, {{"uploadId", uploadID}}));
}

base::Result<std::string> StartUpload(Core& impl, const base::Ctx& ctx, const std::string& key,
                                      const sigv4::Headers& headers) {
  Call call = MakeCall("POST", key, {{"uploads", ""}});
  call.Headers = headers;
  call.Body =
      base::http::Upload{.Data = {}, .Fd = -1, .Offset = 0, .Length = 0};  // Content-Length: 0
  auto answer = impl.Send(ctx, call, nullptr, kErrorBodyMax * 4);
  if (!answer) return base::Fail(answer.error());
  std::string id = xml::DecodeUploadID(answer->Body);
  if (id.empty()) return base::Fail("storage did not start the upload");
  return id;
}

base::Result<std::string> PutPart(Core& impl, const base::Ctx& ctx, const std::string& key,
                                  const std::string& uploadID, int number, int fd, uint64_t offset,
                                  uint64_t length) {
  Call call =
      MakeCall("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", uploadID}});
  call.PayloadHash = sigv4::kUnsignedPayload;
  call.Body = base::http::Upload{.Data = {}, .Fd = fd, .Offset = offset, .Length = length};
  auto answer = impl.Send(ctx, call);
  if (!answer) return base::Fail(answer.error());
  const std::string* etag = answer->Resp.Header("etag");
  return etag ? *etag : std::string();
}

// Sends the parts, kPartsAtOnce at a time; the first failure cancels the rest
// and is answered.
base::Result<std::vector<xml::Part>> PutAllParts(Core& impl, const base::Ctx& ctx,
                                                 const std::string& key,
                                                 const std::string& uploadID, int fd,
                                                 uint64_t size) {
  int count = static_cast<int>((size + kPartSize - 1) / kPartSize);
  std::vector<xml::Part> parts(static_cast<size_t>(count));
  auto group = base::Context::WithCancel(ctx);
  std::atomic<int> next{0};
  FirstError failed;
  {
    base::TaskGroup tasks;
    for (int w = 0; w < std::min(count, kPartsAtOnce); w++) {
      tasks.Go([&] {
        for (int i = next++; i < count && !group->Done(); i = next++) {
          uint64_t offset = static_cast<uint64_t>(i) * kPartSize;
          uint64_t length = std::min(kPartSize, size - offset);
          auto etag = PutPart(impl, group, key, uploadID, i + 1, fd, offset, length);
          if (!etag) {
            failed.Set(ctx->Done() ? ctx->Err() : etag.error());
            group->Cancel();
            return;
          }
          parts[static_cast<size_t>(i)] = xml::Part{.Number = i + 1, .ETag = std::move(*etag)};
        }
      });
    }
  }  // joins the workers
  if (auto err = failed.Get()) return base::Fail(*err);
  if (ctx->Done()) return base::Fail(ctx->Err());
  return parts;
}

base::Status CompleteUpload(Core& impl, const base::Ctx& ctx, const std::string& key,
                            const std::string& uploadID, const std::vector<xml::Part>& parts) {
  std::string body = xml::CompleteBody(parts);
  std::string hash = sigv4::Sha256Hex(body);
  Call call = MakeCall("POST", key, {{"uploadId", uploadID}});
  call.Headers = {{"content-type", "application/xml"}};
  call.PayloadHash = hash;
  call.Body = base::http::Upload{.Data = body, .Fd = -1, .Offset = 0, .Length = 0};
  auto answer = impl.Send(ctx, call, nullptr, kCompleteAnswerMax);
  if (!answer) return base::Fail(answer.error());
  // The service may refuse the completion inside a 200 answer.
  if (answer->Body.find("<Error>") != std::string::npos) {
    return base::Fail("storage could not complete the upload");
  }
  return base::Ok();
}

// The multipart upload of an open file of size bytes; headers are PutFile's.
base::Status PutParts(Core& impl, const base::Ctx& ctx, const std::string& key, int fd,
                      uint64_t size, const sigv4::Headers& headers) {
  if ((size + kPartSize - 1) / kPartSize > kMaxParts) {
    return base::Fail("file is too large for storage (more than " + std::to_string(kMaxParts) +
                      " parts of 64 MiB)");
  }
  auto uploadID = StartUpload(impl, ctx, key, headers);
  if (!uploadID) return base::Fail(uploadID.error());
  auto parts = PutAllParts(impl, ctx, key, *uploadID, fd, size);
  if (!parts) {
    Abort(impl, key, *uploadID);
    return base::Fail(parts.error());
  }
  if (auto st = CompleteUpload(impl, ctx, key, *uploadID, *parts); !st) {
    Abort(impl, key, *uploadID);
    return st;
  }
  return base::Ok();
}

}  // namespace

base::Status Client::PutFile(const base::Ctx& ctx, const std::string& key, const std::string& path,
                             const Metadata& meta) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return base::FailErrno("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::FailErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  auto size = static_cast<uint64_t>(st.st_size);

  sigv4::Headers headers = {{"content-type", "application/octet-stream"}};
  for (const auto& [name, value] : meta) headers["x-amz-meta-" + name] = value;
  if (size > kPartSize) return PutParts(*impl_, ctx, key, fd.Get(), size, headers);

  Call call = MakeCall("PUT", key);
  call.Headers = std::move(headers);
  call.PayloadHash = sigv4::kUnsignedPayload;
  call.Body = base::http::Upload{.Data = {}, .Fd = fd.Get(), .Offset = 0, .Length = size};
  auto answer = impl_->Send(ctx, call);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

}  // namespace veltrane::bucket
