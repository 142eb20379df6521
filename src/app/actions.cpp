// Decoding the settings page's action requests.
#include "app/actions.h"

#include <cstdint>

namespace veltrane::app {

namespace {

base::Status ReadOne(const base::Json& j, std::string_view key, std::string& out) {
  return base::ReadField(j, key, out);
}

base::Status ReadOne(const base::Json& j, std::string_view key, bool& out) {
  return base::ReadField(j, key, out);
}

base::Status ReadOne(const base::Json& j, std::string_view key, std::optional<bool>& out) {
  bool v = false;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (auto st = base::ReadField(j, key, v); !st) return st;
  out = v;
  return base::Ok();
}

base::Status ReadOne(const base::Json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array())
    return base::Fail("json: field " + std::string(key) + ": expected a list",
                      base::ErrorKind::kInvalid);
  for (const auto& v : *it) {
    if (!v.is_string())
      return base::Fail("json: field " + std::string(key) + ": expected strings",
                        base::ErrorKind::kInvalid);
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

// A count (of days): an integer of at most a million either way.
base::Status ReadOne(const base::Json& j, std::string_view key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer() || it->get<int64_t>() < -1000000 || it->get<int64_t>() > 1000000) {
    return base::Fail("json: field " + std::string(key) + ": expected an integer",
                      base::ErrorKind::kInvalid);
  }
  out = static_cast<int>(it->get<int64_t>());
  return base::Ok();
}

base::Status ReadFields(const base::Json&) {
  return base::Ok();
}

// Reads key, field, key, field, ... in order; the first wrong type is the error.
template <typename T, typename... Rest>
base::Status ReadFields(const base::Json& j, std::string_view key, T& out, Rest&... rest) {
  if (auto st = ReadOne(j, key, out); !st) return st;
  return ReadFields(j, rest...);
}

}  // namespace

base::Result<base::Json> ParseActionBody(std::string_view body) {
  if (body.empty()) return base::Json::object();
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "request"); !st) return base::Fail(st.error());
  return j;
}

base::Result<EmptyRequest> DecodeEmptyRequest(const base::Json&) {
  return EmptyRequest{};
}

base::Result<RoomRequest> DecodeRoomRequest(const base::Json& j) {
  RoomRequest r;
  if (auto st = ReadFields(j, "room", r.Room, "create", r.Create); !st)
    return base::Fail(st.error());
  return r;
}

base::Result<DeviceRequest> DecodeDeviceRequest(const base::Json& j) {
  DeviceRequest r;
  if (auto st = ReadFields(j, "name", r.Name); !st) return base::Fail(st.error());
  return r;
}

base::Result<PathsRequest> DecodePathsRequest(const base::Json& j) {
  PathsRequest r;
  if (auto st = ReadFields(j, "paths", r.Paths, "move", r.Move); !st) return base::Fail(st.error());
  return r;
}

base::Result<IDRequest> DecodeIDRequest(const base::Json& j) {
  IDRequest r;
  if (auto st = ReadFields(j, "id", r.ID); !st) return base::Fail(st.error());
  return r;
}

base::Result<NetworkCheckRequest> DecodeNetworkCheckRequest(const base::Json& j) {
  NetworkCheckRequest r;
  if (auto st = ReadFields(j, "full", r.Full); !st) return base::Fail(st.error());
  return r;
}

base::Result<ShareFilesRequest> DecodeShareFilesRequest(const base::Json& j) {
  ShareFilesRequest r;
  if (auto st = ReadFields(j, "id", r.ID, "paths", r.Paths); !st) return base::Fail(st.error());
  return r;
}

base::Result<ShareUpdateRequest> DecodeShareUpdateRequest(const base::Json& j) {
  ShareUpdateRequest r;
  if (auto st = ReadFields(j, "id", r.ID, "name", r.Name, "access", r.Access, "days", r.Days); !st)
    return base::Fail(st.error());
  return r;
}

base::Result<ShareFileRequest> DecodeShareFileRequest(const base::Json& j) {
  ShareFileRequest r;
  if (auto st = ReadFields(j, "id", r.ID, "folderId", r.FolderID, "path", r.Path); !st)
    return base::Fail(st.error());
  return r;
}

base::Result<StorageRequest> DecodeStorageRequest(const base::Json& j) {
  StorageRequest r;
  if (auto st = ReadFields(j, "endpoint", r.Endpoint, "region", r.Region, "bucket", r.Bucket,
                           "prefix", r.Prefix, "accessKey", r.AccessKey, "secretKey", r.SecretKey,
                           "share", r.Share);
      !st)
    return base::Fail(st.error());
  return r;
}

base::Result<ErrorReportsRequest> DecodeErrorReportsRequest(const base::Json& j) {
  ErrorReportsRequest r;
  if (auto st = ReadFields(j, "on", r.On); !st) return base::Fail(st.error());
  return r;
}

base::Result<PauseRequest> DecodePauseRequest(const base::Json& j) {
  PauseRequest r;
  if (auto st = ReadFields(j, "id", r.ID, "paused", r.Paused); !st) return base::Fail(st.error());
  return r;
}

}  // namespace veltrane::app
