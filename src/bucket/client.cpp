#include "bucket/client.h"

#include "base/text.h"
#include "bucket/core.h"
#include "bucket/range.h"
#include "bucket/xml.h"

namespace veltrane::bucket {
namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
constexpr std::string_view kCheckText = "Veltrane storage check";
// Most of an answer read back by Check.
constexpr size_t kCheckReadMax = 1024;
// Most of an unwanted answer that is read to keep its connection.
constexpr uint64_t kDrainMax = 64 << 10;
// Most of a bucket's CORS configuration that is read (the service allows 64 KiB).
constexpr size_t kCORSMax = 1 << 20;

std::string Base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

bool Success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

bool Config::Complete() const {
  return !Endpoint.empty() && !Bucket.empty() && !AccessKey.empty() && !SecretKey.empty();
}

base::Error ServiceError(long status, std::string_view body) {
  xml::ErrorBody e = xml::DecodeError(body);
  std::string text = "storage answered " + std::to_string(status);
  if (!e.Code.empty()) text += " " + e.Code + ": " + e.Message;
  return base::Error(text, status == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kOther);
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

Core::Core(Settled s, Client::Now clock)
    : Site(std::move(s)),
      Cred{.AccessKey = Site.Config.AccessKey,
           .SecretKey = Site.Config.SecretKey,
           .Region = Site.Config.Region},
      Now(clock ? std::move(clock) : Client::Now([] { return std::chrono::system_clock::now(); })) {
}

base::http::TransportRequest Core::Prepare(const Call& call, sigv4::TimePoint t) const {
  Target target = TargetOf(Site, call.Key);
  sigv4::Headers signedHeaders;
  for (const auto& [name, value] : call.Headers) signedHeaders[base::Lower(name)] = value;
  signedHeaders["host"] = target.Host;
  std::string auth = sigv4::SignHeaders(Cred, call.Method, target.Path, call.Query, signedHeaders,
                                        call.PayloadHash, t);
  base::http::TransportRequest req{.Method = call.Method,
                                   .Url = target.Url,
                                   .Headers = {},
                                   .Body = call.Body,
                                   .Limit = std::chrono::milliseconds(0),
                                   .HttpsOnly = false,
                                   .PathAsIs = true,  // the signed path goes out unchanged
                                   .WaitForContinue = true};
  if (!call.Query.empty()) {  // in two steps: see TargetOf
    req.Url += '?';
    req.Url += sigv4::CanonicalQuery(call.Query);
  }
  for (const auto& [name, value] : signedHeaders) {
    if (name != "host") req.Headers.emplace_back(CanonicalName(name), value);
  }
  req.Headers.emplace_back("Authorization", std::move(auth));
  return req;
}

base::Result<Answer> Core::Send(const base::Ctx& ctx, const Call& call,
                                const base::http::BodyHandler* onBody, size_t keep) {
  Answer out;
  std::string refusal;
  uint64_t dropped = 0;
  base::http::BodyHandler handler =
      [&](long status, std::span<const char> piece) -> base::Result<base::http::Next> {
    if (Success(status)) {
      if (onBody != nullptr) return (*onBody)(status, piece);
      size_t take = std::min(piece.size(), keep - out.Body.size());
      out.Body.append(piece.data(), take);
      // A short rest is read and dropped, so that the connection can be reused.
      dropped += piece.size() - take;
      return dropped <= kDrainMax ? base::http::Next::kMore : base::http::Next::kEnough;
    }
    size_t take = std::min(piece.size(), kErrorBodyMax - refusal.size());
    refusal.append(piece.data(), take);
    return refusal.size() < kErrorBodyMax ? base::http::Next::kMore : base::http::Next::kEnough;
  };
  auto resp = Transport.Do(ctx, Prepare(call, Now()), handler);
  if (!resp) return base::Fail(resp.error());
  if (!Success(resp->Status)) return base::Fail(ServiceError(resp->Status, refusal));
  out.Resp = std::move(*resp);
  return out;
}

Client::Client(Config cfg, Now now)
    : impl_(std::make_unique<Impl>(std::move(Settle(std::move(cfg)).value()), std::move(now))) {
  config_ = impl_->Site.Config;
  virtualHost_ = impl_->Site.VirtualHost;
}

Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(Config cfg, Now now) {
  auto settled = Settle(std::move(cfg));
  if (!settled) return base::Fail(settled.error());
  return std::shared_ptr<Client>(new Client(std::move(settled->Config), std::move(now)));
}

std::string Client::Key(std::string_view name) const {
  if (config_.Prefix.empty()) return std::string(name);
  return config_.Prefix + "/" + std::string(name);
}

base::Status Client::PutBytes(const base::Ctx& ctx, const std::string& key, std::string_view data,
                              const Metadata& meta, const std::string& contentType) {
  Call call{.Method = "PUT",
            .Key = key,
            .Query = {},
            .Headers = {{"content-type", contentType}},
            .PayloadHash = {},
            .Body = base::http::Upload{.Data = data, .Fd = -1, .Offset = 0, .Length = 0}};
  for (const auto& [name, value] : meta) call.Headers[std::string(kMetaPrefix) + name] = value;
  std::string hash = sigv4::Sha256Hex(data);
  call.PayloadHash = hash;
  auto answer = impl_->Send(ctx, call);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Result<HeadResult> Client::Head(const base::Ctx& ctx, const std::string& key) {
  auto answer = impl_->Send(ctx, MakeCall("HEAD", key));
  if (!answer) return base::Fail(answer.error());
  HeadResult out;
  const base::http::TransportResponse& resp = answer->Resp;
  if (resp.ContentLength >= 0) {
    out.Size = static_cast<uint64_t>(resp.ContentLength);
  } else if (const std::string* len = resp.Header("content-length")) {
    out.Size = std::strtoull(len->c_str(), nullptr, 10);
  }
  for (const auto& [name, value] : resp.Headers) {
    if (name.starts_with(kMetaPrefix) && !value.empty()) {
      out.Meta.emplace(name.substr(kMetaPrefix.size()), value);  // the first value stays
    }
  }
  return out;
}

base::Status Client::Get(const base::Ctx& ctx, const std::string& key, int64_t offset,
                         int64_t length, const Sink& sink) {
  Call call = MakeCall("GET", key);
  if (offset > 0 || length >= 0) {
    std::string range = "bytes=" + std::to_string(offset) + "-";
    if (length >= 0) range += std::to_string(offset + length - 1);
    call.Headers["range"] = range;
  }
  RangeWindow window(std::max<int64_t>(offset, 0), length, sink);
  base::http::BodyHandler onBody = std::ref(window);
  auto answer = impl_->Send(ctx, call, &onBody);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Result<std::string> Client::GetBytes(const base::Ctx& ctx, const std::string& key,
                                           int64_t offset, int64_t length, size_t max) {
  std::string out;
  auto st = Get(ctx, key, offset, length, [&](std::span<const char> piece) -> base::Status {
    if (piece.size() > max - out.size()) {
      return base::Fail("storage object is larger than " + std::to_string(max) + " bytes",
                        base::ErrorKind::kInvalid);
    }
    out.append(piece.data(), piece.size());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status Client::Delete(const base::Ctx& ctx, const std::string& key) {
  auto answer = impl_->Send(ctx, MakeCall("DELETE", key));
  if (!answer && !answer.error().Is(base::ErrorKind::kNotFound)) return base::Fail(answer.error());
  return base::Ok();
}

std::string Client::Presign(std::string_view method, const std::string& key,
                            std::chrono::seconds validity, const Metadata& signedHeaders) const {
  Target target = TargetOf(impl_->Site, key);
  return target.Url + "?" +
         sigv4::PresignQuery(impl_->Cred, method, target.Path, target.Host, validity, impl_->Now(),
                             signedHeaders);
}

base::Status Client::SetCORS(const base::Ctx& ctx, const std::vector<std::string>& origins) {
  // The rules already there stay: read them first (404: the bucket has none).
  std::string existing;
  auto current = impl_->Send(ctx, MakeCall("GET", "", {{"cors", ""}}), nullptr, kCORSMax + 1);
  if (current) {
    if (current->Body.size() > kCORSMax) {
      return base::Fail("storage answered a CORS configuration over 1 MiB");
    }
    existing = std::move(current->Body);
  } else if (!current.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(current.error());
  }
  auto merged = xml::MergeCORS(existing, xml::OwnRule(origins));
  if (!merged) return base::Fail(merged.error());
  if (!*merged) {
    // Nothing left to allow: a configuration without rules is not accepted.
    auto gone = impl_->Send(ctx, MakeCall("DELETE", "", {{"cors", ""}}));
    if (!gone && !gone.error().Is(base::ErrorKind::kNotFound)) return base::Fail(gone.error());
    return base::Ok();
  }
  const std::string& body = **merged;
  std::string hash = sigv4::Sha256Hex(body);
  Call call{
      .Method = "PUT",
      .Key = "",
      .Query = {{"cors", ""}},
      .Headers = {{"content-type", "application/xml"}, {"content-md5", sigv4::Md5Base64(body)}},
      .PayloadHash = hash,
      .Body = base::http::Upload{.Data = body, .Fd = -1, .Offset = 0, .Length = 0}};
  auto answer = impl_->Send(ctx, call);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

base::Status Client::Check(const base::Ctx& ctx) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->Now().time_since_epoch());
  std::string key = Key(".veltrane/check-" + Base36(static_cast<uint64_t>(nanos.count())));
  if (auto st = PutBytes(ctx, key, kCheckText, {}, "text/plain"); !st) {
    return base::Fail(st.error());
  }
  auto back = impl_->Send(ctx, MakeCall("GET", key), nullptr, kCheckReadMax);
  if (!back) return base::Fail(back.error());
  if (back->Body != kCheckText) {
    return base::Fail("storage returned something else than was written");
  }
  return Delete(ctx, key);
}

}  // namespace veltrane::bucket
