// The client of the optional S3-compatible storage bucket.
//
// Every request is signed with Signature Version 4 (header form; presigned links
// use the query-string form). Objects are stored in one request, or as a multipart
// upload whose parts go up a few at a time; reads are whole or by byte range and
// are handed to a sink as they arrive, so nothing larger than a buffer is held.
// Answers of the service in XML are read with pugixml; a refusal becomes an Error
// with the text "storage answered <status> <code>: <message>" (or "storage
// answered <status>") and the kind kNotFound for 404.
//
// Thread-safety: a Client holds no mutable state after New apart from its pool
// of idle connections (guarded inside); one client is shared by every engine and
// task and used from many threads at once. Every call is bounded by its context
// and blocks the calling thread. Nothing is retried here: callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace veltrane::bucket {

// The six settings of a bucket.
struct Config {
  std::string Endpoint;  // base address with scheme
  std::string Region;    // signing region; empty: derived by New
  std::string Bucket;
  std::string Prefix;  // key prefix, no leading or trailing "/"
  std::string AccessKey;
  std::string SecretKey;  // only used to derive signing keys; never sent or logged

  // Endpoint, bucket and both keys are non-empty.
  bool Complete() const;
  bool operator==(const Config&) const = default;
};

// Metadata: names without the "x-amz-meta-" prefix; read back lower-cased.
using Metadata = std::map<std::string, std::string>;

// Receives a body piece by piece; an error stops the transfer and is answered.
using Sink = std::function<base::Status(std::span<const char>)>;

struct HeadResult {
  uint64_t Size = 0;
  Metadata Meta;
};

class Client {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Normalises and checks the settings: "endpoint must be an https address"
  // (http only for 127.0.0.1, localhost and ::1), "endpoint, bucket and both keys
  // are required". An empty region is derived from the host. now replaces the
  // signing clock (tests).
  static base::Result<std::shared_ptr<Client>> New(Config cfg, Now now = {});
  ~Client();

  // The settings after normalisation (the region as derived).
  const Config& Configuration() const { return config_; }
  // The object key of a name: prefix + "/" + name, or the name without a prefix.
  std::string Key(std::string_view name) const;
  // True when the bucket is addressed in the host name.
  bool VirtualHost() const { return virtualHost_; }

  base::Status PutBytes(const base::Ctx& ctx, const std::string& key, std::string_view data,
                        const Metadata& meta, const std::string& contentType);
  // Streams the file; above 64 MiB as a multipart upload (aborted on failure).
  base::Status PutFile(const base::Ctx& ctx, const std::string& key, const std::string& path,
                       const Metadata& meta);
  base::Result<HeadResult> Head(const base::Ctx& ctx, const std::string& key);
  // Reads length bytes from offset (a negative length: to the end) into sink.
  base::Status Get(const base::Ctx& ctx, const std::string& key, int64_t offset, int64_t length,
                   const Sink& sink);
  // Get into memory; more than max bytes fails the read.
  base::Result<std::string> GetBytes(const base::Ctx& ctx, const std::string& key, int64_t offset,
                                     int64_t length, size_t max);
  // A missing key counts as deleted.
  base::Status Delete(const base::Ctx& ctx, const std::string& key);
  // A query-signed link valid for validity (at most 7 days); sends nothing. It
  // signs the host and the given headers (names lower-case): a user of the link
  // must send those with exactly these values (a content-length fixes the size).
  std::string Presign(std::string_view method, const std::string& key,
                      std::chrono::seconds validity, const Metadata& signedHeaders = {}) const;
  // Adds our CORS rule for the origins to the bucket's rules (other rules stay).
  base::Status SetCORS(const base::Ctx& ctx, const std::vector<std::string>& origins);
  // Writes, reads back and deletes a test object.
  base::Status Check(const base::Ctx& ctx);

 private:
  struct Impl;
  Client(Config cfg, Now now);

  Config config_;
  bool virtualHost_ = false;
  std::unique_ptr<Impl> impl_;
};

// GET of a presigned link (no signing), by range when length >= 0, with a time
// limit of 120 s per request. A service that ignores the range (200 for a range
// from offset > 0) has the bytes before offset skipped. Other statuses than 200
// and 206 give "storage link answered <status>".
base::Status GetLink(const base::Ctx& ctx, const std::string& link, int64_t offset, int64_t length,
                     const Sink& sink);

// A link fit for a peer's "cloud-source": https (http only to 127.0.0.1,
// localhost or ::1, as for endpoints), a host, under 4096 bytes.
bool ValidLink(std::string_view text);

}  // namespace veltrane::bucket
