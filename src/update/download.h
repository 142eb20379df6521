// Fetching a new executable: streamed straight to a file, at most one byte more than
// expected, its SHA-256 digest taken on the way.
//
// Thread-safety: Download may run on any thread, several at once (each call has its
// own curl handle). It blocks until the transfer ends, the time limit passes or ctx
// ends (which aborts the transfer).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::update {

struct DownloadRequest {
  std::string URL;
  std::string Target;  // created or truncated, mode 0666 before the umask
  int64_t Size = 0;    // expected bytes
  std::string Sha256;  // expected digest, hexadecimal in either case
  std::chrono::milliseconds Timeout{std::chrono::minutes(10)};
  bool AllowHTTP = false;  // plain http too (loopback origins); else https only
};

// GETs the URL into Target, flushed to stable storage and made executable (0755).
// Fails with "the download answered %d" for a status other than 200, "the download is
// %d bytes, not %d" when more or fewer bytes came, "the download does not match its
// checksum" for another digest, or the transfer's or the file's error. The caller
// removes Target after a failure.
base::Status Download(const base::Ctx& ctx, const DownloadRequest& req);

}  // namespace veltrane::update
