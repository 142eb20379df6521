// The requests of the settings page's JSON actions, one struct per shape of body,
// and their decoders. Absent or null keys keep the zero values; a key of the wrong
// type is an error, and so is a body that is not a JSON object. Keys an action
// does not read are ignored. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace veltrane::app {

// The body of an action: an empty body is an empty object.
base::Result<base::Json> ParseActionBody(std::string_view body);

// api/leave, api/storage/remove, api/update/check.
struct EmptyRequest {};
// api/room.
struct RoomRequest {
  std::string Room;
  bool Create = false;
};
// api/device.
struct DeviceRequest {
  std::string Name;
};
// api/accept-root (with move) and api/folders/add: the typed paths, or none to ask
// the chooser.
struct PathsRequest {
  std::vector<std::string> Paths;
  bool Move = false;
};
// api/folders/remove, api/folders/open, api/shares/remove.
struct IDRequest {
  std::string ID;
};
// api/network/check.
struct NetworkCheckRequest {
  bool Full = false;
};
// api/shares/create and api/shares/add (ID names the link added to).
struct ShareFilesRequest {
  std::string ID;
  std::vector<std::string> Paths;
};
// api/shares/update.
struct ShareUpdateRequest {
  std::string ID;
  std::string Name;
  std::string Access;
  int Days = -1;  // absent: the expiry is kept
};
// api/shares/remove-file.
struct ShareFileRequest {
  std::string ID;
  std::string FolderID;
  std::string Path;
};
// api/storage/save.
struct StorageRequest {
  std::string Endpoint, Region, Bucket, Prefix, AccessKey, SecretKey;
  std::optional<bool> Share;  // absent or null: true
};
// api/pause: the folder with that id, or the whole program for none.
struct PauseRequest {
  std::string ID;
  bool Paused = false;
};
// api/error-reports.
struct ErrorReportsRequest {
  bool On = false;
};

// Each decodes a parsed body (an object).
base::Result<EmptyRequest> DecodeEmptyRequest(const base::Json& j);
base::Result<RoomRequest> DecodeRoomRequest(const base::Json& j);
base::Result<DeviceRequest> DecodeDeviceRequest(const base::Json& j);
base::Result<PathsRequest> DecodePathsRequest(const base::Json& j);
base::Result<IDRequest> DecodeIDRequest(const base::Json& j);
base::Result<NetworkCheckRequest> DecodeNetworkCheckRequest(const base::Json& j);
base::Result<ShareFilesRequest> DecodeShareFilesRequest(const base::Json& j);
base::Result<ShareUpdateRequest> DecodeShareUpdateRequest(const base::Json& j);
base::Result<ShareFileRequest> DecodeShareFileRequest(const base::Json& j);
base::Result<StorageRequest> DecodeStorageRequest(const base::Json& j);
base::Result<ErrorReportsRequest> DecodeErrorReportsRequest(const base::Json& j);
base::Result<PauseRequest> DecodePauseRequest(const base::Json& j);

}  // namespace veltrane::app
