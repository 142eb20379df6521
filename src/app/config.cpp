#include "app/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "app/datadir.h"
#include "app/room_code.h"
#include "app/text.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

#ifndef VELTRANE_DEFAULT_ORIGIN
#define VELTRANE_DEFAULT_ORIGIN "https://origin.veltrane.example"
#endif

namespace veltrane::app {

using base::Json;
using base::OrderedJson;
using base::ReadField;
using base::Result;
using base::Status;

std::string BuiltinOrigin() {
  return VELTRANE_DEFAULT_ORIGIN;
}

namespace {

constexpr const char* kConfigFile = "config.json";

}  // namespace

OrderedJson EncodeFolder(const FolderConfig& f) {
  OrderedJson j;
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["path"] = f.Path;
  if (!f.Only.empty()) j["only"] = f.Only;
  if (!f.Access.empty()) j["access"] = f.Access;
  if (!f.Store.empty()) j["store"] = f.Store;
  if (f.Paused) j["paused"] = true;
  return j;
}

namespace {

OrderedJson EncodeFolders(const std::vector<FolderConfig>& list) {
  if (list.empty()) return nullptr;  // readers take null as an empty list
  OrderedJson arr = OrderedJson::array();
  for (const auto& f : list) arr.push_back(EncodeFolder(f));
  return arr;
}

OrderedJson EncodeStorage(const Storage& s) {
  OrderedJson j;
  if (!s.Endpoint.empty()) j["endpoint"] = s.Endpoint;
  if (!s.Region.empty()) j["region"] = s.Region;
  if (!s.Bucket.empty()) j["bucket"] = s.Bucket;
  if (!s.Prefix.empty()) j["prefix"] = s.Prefix;
  if (!s.AccessKey.empty()) j["accessKey"] = s.AccessKey;
  if (!s.SecretProtected.empty()) j["secretProtected"] = s.SecretProtected;
  if (s.SecretMachine) j["secretMachine"] = true;
  j["share"] = s.Share;
  if (s.Removed) j["removed"] = true;
  j["updated"] = s.Updated;
  if (!s.AdoptedFrom.empty()) j["adoptedFrom"] = s.AdoptedFrom;
  return j;
}

Status DecodeStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail("json: field " + std::string(key) + ": expected a list");
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return base::Fail("json: field " + std::string(key) + ": expected strings");
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

// Runs decode on every element of the list under key (missing or null: empty).
template <typename T, typename F>
Status DecodeList(const Json& obj, std::string_view key, std::vector<T>& out, F decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail("json: field " + std::string(key) + ": expected a list");
  out.clear();
  for (const auto& v : *it) {
    if (auto st = base::ExpectObject(v, key); !st) return base::Fail(st.error());
    T item;
    if (auto st = decode(v, item); !st) return base::Fail(st.error());
    out.push_back(std::move(item));
  }
  return base::Ok();
}

Status DecodeFolder(const Json& j, FolderConfig& f) {
  Status st;
  (st = ReadField(j, "id", f.ID)) && (st = ReadField(j, "name", f.Name)) &&
      (st = ReadField(j, "path", f.Path)) && (st = DecodeStrings(j, "only", f.Only)) &&
      (st = ReadField(j, "access", f.Access)) && (st = ReadField(j, "store", f.Store)) &&
      (st = ReadField(j, "paused", f.Paused));
  return st;
}

Status DecodeShareFile(const Json& j, ShareFile& f) {
  Status st;
  (st = ReadField(j, "folderId", f.FolderID)) && (st = ReadField(j, "path", f.Path));
  return st;
}

Status DecodeShare(const Json& j, Share& s) {
  Status st;
  (st = ReadField(j, "id", s.ID)) && (st = ReadField(j, "name", s.Name)) &&
      (st = ReadField(j, "access", s.Access)) &&
      (st = DecodeList(j, "files", s.Files, DecodeShareFile)) &&
      (st = ReadField(j, "created", s.Created)) && (st = ReadField(j, "expires", s.Expires));
  return st;
}

Status DecodeStorage(const Json& j, Storage& s) {
  Status st;
  (st = ReadField(j, "endpoint", s.Endpoint)) && (st = ReadField(j, "region", s.Region)) &&
      (st = ReadField(j, "bucket", s.Bucket)) && (st = ReadField(j, "prefix", s.Prefix)) &&
      (st = ReadField(j, "accessKey", s.AccessKey)) &&
      (st = ReadField(j, "secretProtected", s.SecretProtected)) &&
      (st = ReadField(j, "secretMachine", s.SecretMachine)) &&
      (st = ReadField(j, "share", s.Share)) && (st = ReadField(j, "removed", s.Removed)) &&
      (st = ReadField(j, "updated", s.Updated)) &&
      (st = ReadField(j, "adoptedFrom", s.AdoptedFrom));
  return st;
}

}  // namespace

OrderedJson EncodeShare(const Share& s) {
  OrderedJson j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["access"] = s.Access;
  OrderedJson files = OrderedJson::array();
  for (const auto& f : s.Files) {
    OrderedJson fj;
    fj["folderId"] = f.FolderID;
    fj["path"] = f.Path;
    files.push_back(std::move(fj));
  }
  j["files"] = std::move(files);
  j["created"] = s.Created;
  if (s.Expires != 0) j["expires"] = s.Expires;
  return j;
}

std::string EncodeConfig(const Config& c) {
  OrderedJson j;
  j["origin"] = c.Origin;
  j["room"] = c.Room;
  j["deviceId"] = c.DeviceID;
  j["deviceName"] = c.DeviceName;
  j["key"] = c.Key;
  j["folders"] = EncodeFolders(c.Folders);
  if (!c.RoomFolders.empty()) {
    OrderedJson rf = OrderedJson::object();
    for (const auto& [room, list] : c.RoomFolders) rf[room] = EncodeFolders(list);  // sorted keys
    j["roomFolders"] = std::move(rf);
  }
  if (!c.Stopped.empty()) j["stopped"] = EncodeFolders(c.Stopped);
  j["acceptRoot"] = c.AcceptRoot;
  if (c.SendOnly) j["sendOnly"] = true;
  if (c.TrashDays > 0) j["trashDays"] = c.TrashDays;
  if (c.Paused) j["paused"] = true;
  if (!c.Shares.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& s : c.Shares) arr.push_back(EncodeShare(s));
    j["shares"] = std::move(arr);
  }
  if (c.Storage) j["storage"] = EncodeStorage(*c.Storage);
  // Text that is not UTF-8 (a strange host name) is written with replacement
  // characters rather than failing the whole save.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  if (auto st = base::ExpectObject(j, "config.json"); !st) return base::Fail(st.error());
  Config c;
  Status st;
  (st = ReadField(j, "origin", c.Origin)) && (st = ReadField(j, "room", c.Room)) &&
      (st = ReadField(j, "deviceId", c.DeviceID)) &&
      (st = ReadField(j, "deviceName", c.DeviceName)) && (st = ReadField(j, "key", c.Key)) &&
      (st = DecodeList(j, "folders", c.Folders, DecodeFolder)) &&
      (st = DecodeList(j, "stopped", c.Stopped, DecodeFolder)) &&
      (st = ReadField(j, "acceptRoot", c.AcceptRoot)) &&
      (st = ReadField(j, "sendOnly", c.SendOnly)) &&
      (st = ReadField(j, "trashDays", c.TrashDays)) && (st = ReadField(j, "paused", c.Paused)) &&
      (st = DecodeList(j, "shares", c.Shares, DecodeShare));
  if (!st) return base::Fail(st.error());
  if (auto it = j.find("roomFolders"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("json: field roomFolders: expected an object");
    for (auto r = it->begin(); r != it->end(); ++r) {
      Json holder = {{"list", r.value()}};
      std::vector<FolderConfig> list;
      if (auto s = DecodeList(holder, "list", list, DecodeFolder); !s) return base::Fail(s.error());
      c.RoomFolders[r.key()] = std::move(list);
    }
  }
  if (auto it = j.find("storage"); it != j.end() && !it->is_null()) {
    if (auto s = base::ExpectObject(*it, "storage"); !s) return base::Fail(s.error());
    Storage s;
    if (auto r = DecodeStorage(*it, s); !r) return base::Fail(r.error());
    c.Storage = std::move(s);
  }
  return c;
}

void Config::SwitchRoom(const std::string& room) {
  if (room == Room) return;
  // Folders added without a room were added for the room to come.
  std::vector<FolderConfig> carried;
  if (Room.empty()) {
    carried = std::move(Folders);
  } else if (!Folders.empty()) {
    RoomFolders[Room] = std::move(Folders);
  }
  Folders.clear();
  if (!room.empty()) {
    if (auto it = RoomFolders.find(room); it != RoomFolders.end()) {
      Folders = std::move(it->second);
      RoomFolders.erase(it);
    }
    for (auto& f : carried) {
      bool have = std::any_of(Folders.begin(), Folders.end(), [&](const FolderConfig& g) {
        return g.ID == f.ID || g.Path == f.Path;
      });
      if (!have) Folders.push_back(std::move(f));
    }
  }
  // Settings that came from the devices of the room left are theirs: this
  // computer no longer mirrors into that bucket.
  if (Storage && !Storage->AdoptedFrom.empty() && Storage->AdoptedFrom != room) Storage.reset();
  Room = room;
}

const FolderConfig& Config::AddFolder(const std::string& path, const std::string& name) {
  FolderConfig f{"", name, path, {}, "", ""};
  auto it = std::find_if(Stopped.begin(), Stopped.end(),
                         [&](const FolderConfig& s) { return s.Path == path; });
  if (it != Stopped.end()) {
    f.ID = it->ID;
  } else {
    f.ID = NewFolderID();
  }
  std::erase_if(Stopped, [&](const FolderConfig& s) { return s.ID == f.ID || s.Path == path; });
  Folders.push_back(std::move(f));
  return Folders.back();
}

std::optional<FolderConfig> Config::StopFolder(const std::string& id) {
  auto it = std::find_if(Folders.begin(), Folders.end(),
                         [&](const FolderConfig& f) { return f.ID == id; });
  if (it == Folders.end()) return std::nullopt;
  FolderConfig f = *it;
  Folders.erase(it);
  std::erase_if(Stopped, [&](const FolderConfig& s) { return s.ID == f.ID || s.Path == f.Path; });
  FolderConfig kept{f.ID, f.Name, f.Path, {}, "", ""};
  Stopped.push_back(std::move(kept));
  if (Stopped.size() > kMaxStopped) Stopped.erase(Stopped.begin());
  return f;
}

Status Config::Save(const std::string& dir) const {
  if (auto st = MakeDataDir(dir); !st) return base::Fail(st.error());
  return base::WriteFileAtomic(base::JoinPath(dir, kConfigFile), EncodeConfig(*this), 0600);
}

Result<Config> LoadConfig(const std::string& dir) {
  Config c;
  auto text = base::ReadFile(base::JoinPath(dir, kConfigFile));
  if (text) {
    auto decoded = DecodeConfig(*text);
    if (!decoded) return base::Fail(decoded.error());
    c = std::move(*decoded);
  } else if (!text.error().Is(base::ErrorKind::kNotFound)) {
    return base::Fail(text.error());
  }
  bool dirty = CompleteConfig(c);
  if (dirty) {
    if (auto st = c.Save(dir); !st) return base::Fail(st.error());
  }
  return c;
}

bool CompleteConfig(Config& c) {
  bool dirty = false;
  auto fill = [&](std::string& field, auto make) {
    if (field.empty()) {
      field = make();
      dirty = true;
    }
  };
  fill(c.Origin, BuiltinOrigin);
  fill(c.DeviceID, [] { return base::RandomText(12); });
  fill(c.Key, [] { return base::RandomText(24); });
  fill(c.DeviceName, [] {
    std::string host = HostName();
    return host.empty() ? std::string("PC") : host;
  });
  if (std::string migrated = MigrateRoom(c.Room); migrated != c.Room) {
    c.Room = migrated;
    dirty = true;
  }
  if (c.AcceptRoot.empty() && !c.SendOnly) {
    c.AcceptRoot = base::JoinPath(HomeDir(), "Veltrane");
    dirty = true;
  }
  return dirty;
}

Status CheckConfig(const Config& c, const Config& before) {
  // A name filled in from a long host name was never typed: only a new name must fit.
  size_t n = CharCount(base::TrimSpace(c.DeviceName));
  if (c.DeviceName != before.DeviceName && (n < 1 || n > 32)) {
    return base::Fail("裝置名稱是 1–32 個字");
  }
  if (!c.Room.empty() && !ValidRoom(c.Room)) return base::Fail("房間代碼不正確");
  if (c.TrashDays < 0) return base::Fail("trashDays 不能是負數");
  auto folders = [](const std::vector<FolderConfig>& list) -> Status {
    std::set<std::string> ids;
    for (const auto& f : list) {
      if (f.ID.empty() || !ids.insert(f.ID).second) {
        return base::Fail("資料夾「" + f.Name + "」的 id 是空的或重複了");
      }
      if (f.Path.empty() || f.Path[0] != '/') {
        return base::Fail("資料夾「" + f.Name + "」的路徑不是完整路徑：" + f.Path);
      }
      if (f.Access != "" && f.Access != "send" && f.Access != "read" && f.Access != "edit") {
        return base::Fail("資料夾「" + f.Name + "」的 access 不正確：" + f.Access);
      }
    }
    return base::Ok();
  };
  if (auto st = folders(c.Folders); !st) return st;
  for (const auto& [room, list] : c.RoomFolders) {
    if (auto st = folders(list); !st) return st;
  }
  for (const auto& s : c.Shares) {
    if (s.ID.empty() || (s.Access != "read" && s.Access != "edit")) {
      return base::Fail("分享連結「" + s.Name + "」的 id 或 access 不正確");
    }
  }
  return base::Ok();
}

ConfigStamp StampConfig(const std::string& dir) {
  ConfigStamp s;
  struct stat st {};
  if (::stat(base::JoinPath(dir, kConfigFile).c_str(), &st) != 0) return s;
  auto nanos = [](const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  s.Exists = true;
  s.Device = st.st_dev;
  s.Inode = st.st_ino;
  s.Size = st.st_size;
  s.ModifiedNanos = nanos(st.st_mtim);
  s.ChangedNanos = nanos(st.st_ctim);
  return s;
}

Config ReadConfig(const std::string& dir) {
  Config c;
  if (auto text = base::ReadFile(base::JoinPath(dir, kConfigFile))) {
    if (auto decoded = DecodeConfig(*text)) c = std::move(*decoded);
  }
  if (c.Origin.empty()) c.Origin = BuiltinOrigin();
  return c;
}

std::string NewFolderID() {
  return base::RandomText(12);
}

std::vector<std::string> PrivateWords(const Config& c) {
  std::vector<std::string> raw = {c.DeviceName, c.Key, c.AcceptRoot, c.Room};
  if (ValidRoom(c.Room)) raw.push_back(c.Room.substr(0, c.Room.size() - 2));
  for (const auto& [room, list] : c.RoomFolders) raw.push_back(room);
  auto folderWords = [&](const std::vector<FolderConfig>& list) {
    for (const auto& f : list) {
      raw.push_back(f.Name);
      raw.push_back(f.Path);
      raw.push_back(std::string(base::BaseName(f.Path)));
      raw.push_back(f.Store);
      for (const auto& o : f.Only) raw.push_back(o);
    }
  };
  folderWords(c.Folders);
  folderWords(c.Stopped);
  for (const auto& [room, list] : c.RoomFolders) folderWords(list);
  for (const auto& s : c.Shares) {
    raw.push_back(s.ID);
    std::string migrated = MigrateRoom(s.ID);
    raw.push_back(migrated);
    if (ValidRoom(migrated)) raw.push_back(migrated.substr(0, migrated.size() - 2));
    raw.push_back(s.Name);
    for (const auto& f : s.Files) {
      raw.push_back(f.Path);
      raw.push_back(std::string(base::BaseName(f.Path)));
    }
  }
  if (c.Storage) {
    raw.push_back(c.Storage->Endpoint);
    raw.push_back(c.Storage->Bucket);
    raw.push_back(c.Storage->Prefix);
    raw.push_back(c.Storage->AccessKey);
    raw.push_back(c.Storage->AdoptedFrom);
  }
  std::vector<std::string> words;
  for (auto& w : raw) {
    std::string t(base::TrimSpace(w));
    if (t.size() > 2) words.push_back(std::move(t));
  }
  return words;
}

}  // namespace veltrane::app
