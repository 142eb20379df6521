// The control messages of transfers through the storage bucket: a device asks a
// relayed holder for read links ("cloud-request", answered by "cloud-source"), and
// a web page is given a write link into the mailbox ("cloud-put") and reports how
// its upload went ("cloud-put-done", "cloud-put-failed"). Encoding, and decoding
// with the limits a receiver keeps. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrane::engine {

// The largest upload a page may put into the mailbox (5 GiB).
inline constexpr int64_t kMaxMailboxSize = 5368709120;

struct CloudSourceMsg {
  std::string FileID;
  std::string Url;       // presigned read link of the file object
  std::string Manifest;  // presigned read link of its piece list
  int64_t Expires = 0;   // Unix ms until which both links hold
};

struct CloudPutRequestMsg {
  std::string FileID;
  int64_t Size = 0;
};

// A file id of the form this program makes: "s" and 40 lower-case hex digits.
bool WellFormedFileID(std::string_view id);

std::string EncodeCloudRequest(std::string_view fileID);
std::string EncodeCloudSource(const CloudSourceMsg& m);
std::string EncodeCloudPut(std::string_view fileID, std::string_view url);

// "fileId" non-empty; both links pass bucket::ValidLink.
base::Result<CloudSourceMsg> DecodeCloudSource(std::string_view text);
// "fileId" well formed; "size" from 0 to kMaxMailboxSize.
base::Result<CloudPutRequestMsg> DecodeCloudPutRequest(std::string_view text);
// The "fileId" of "cloud-request", "cloud-put-done" and "cloud-put-failed": well formed.
base::Result<std::string> DecodeCloudFileID(std::string_view text);

}  // namespace veltrane::engine
