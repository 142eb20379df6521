#include "engine/cloud_messages.h"

#include "base/json.h"
#include "bucket/client.h"
#include "pcp/digest.h"

namespace veltrane::engine {

namespace {

base::Result<base::Json> ParseObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "message"); !st) return base::Fail(st.error());
  return j;
}

base::Error Invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kInvalid);
}

}  // namespace

bool WellFormedFileID(std::string_view id) {
  if (id.size() != pcp::kFileIDSize || id[0] != 's') return false;
  for (char c : id.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeCloudRequest(std::string_view fileID) {
  base::OrderedJson j;
  j["fileId"] = fileID;
  j["t"] = "cloud-request";
  return j.dump();
}

std::string EncodeCloudSource(const CloudSourceMsg& m) {
  base::OrderedJson j;
  j["t"] = "cloud-source";
  j["fileId"] = m.FileID;
  j["url"] = m.Url;
  j["manifest"] = m.Manifest;
  j["expires"] = m.Expires;
  return j.dump();
}

std::string EncodeCloudPut(std::string_view fileID, std::string_view url) {
  base::OrderedJson j;
  j["fileId"] = fileID;
  j["t"] = "cloud-put";
  j["url"] = url;
  return j.dump();
}

base::Result<CloudSourceMsg> DecodeCloudSource(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  CloudSourceMsg m;
  base::Status st;
  (st = base::ReadField(*j, "fileId", m.FileID)) && (st = base::ReadField(*j, "url", m.Url)) &&
      (st = base::ReadField(*j, "manifest", m.Manifest)) &&
      (st = base::ReadField(*j, "expires", m.Expires));
  if (!st) return base::Fail(st.error());
  if (!WellFormedFileID(m.FileID)) return base::Fail(Invalid("cloud-source: bad file id"));
  if (!bucket::ValidLink(m.Url) || !bucket::ValidLink(m.Manifest)) {
    return base::Fail(Invalid("cloud-source: bad link"));
  }
  return m;
}

base::Result<CloudPutRequestMsg> DecodeCloudPutRequest(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  CloudPutRequestMsg m;
  base::Status st;
  (st = base::ReadField(*j, "fileId", m.FileID)) && (st = base::ReadField(*j, "size", m.Size));
  if (!st) return base::Fail(st.error());
  if (!WellFormedFileID(m.FileID)) return base::Fail(Invalid("cloud-put-request: bad file id"));
  if (m.Size < 0 || m.Size > kMaxMailboxSize) {
    return base::Fail(Invalid("cloud-put-request: size out of range"));
  }
  return m;
}

base::Result<std::string> DecodeCloudFileID(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  std::string id;
  if (auto st = base::ReadField(*j, "fileId", id); !st) return base::Fail(st.error());
  if (!WellFormedFileID(id)) return base::Fail(Invalid("bad file id"));
  return id;
}

}  // namespace veltrane::engine
