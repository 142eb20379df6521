// Config: everything the user chose and the identity of this installation, kept in
// config.json in the data directory.
//
// A Config is a plain value: copying it (Clone) gives an independent record, so a
// change is made on a copy, saved, and only then installed. The record has no lock
// of its own; its owner (the Runner) guards the live copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/config.h"

namespace veltrane::app {

// The origin used when config.json names none. A build setting: self-hosted
// installations set their own origin in config.json.
std::string BuiltinOrigin();

// One synced folder: the engine's record, also the shape of folders in the
// settings API.
using FolderConfig = engine::FolderConfig;

struct ShareFile {
  std::string FolderID;
  std::string Path;
  bool operator==(const ShareFile&) const = default;
};

struct Share {
  std::string ID;
  std::string Name;
  std::string Access;  // "read" or "edit"
  std::vector<ShareFile> Files;
  int64_t Created = 0;  // Unix ms
  int64_t Expires = 0;  // Unix ms; 0: never
  bool operator==(const Share&) const = default;
};

struct Storage {
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string AccessKey;
  std::string SecretProtected;
  bool SecretMachine = false;
  bool Share = false;
  bool Removed = false;
  int64_t Updated = 0;  // Unix ms
  // The room whose devices offered these settings; empty: saved on this computer,
  // which no offer replaces.
  std::string AdoptedFrom;
  bool operator==(const Storage&) const = default;
};

struct Config {
  std::string Origin;
  std::string Room;
  std::string DeviceID;
  std::string DeviceName;
  std::string Key;
  std::vector<FolderConfig> Folders;
  std::map<std::string, std::vector<FolderConfig>> RoomFolders;
  // Folders the user stopped on this computer, newest last: an offer of one of
  // them is never taken again, and adding its path again brings back its id.
  std::vector<FolderConfig> Stopped;
  std::string AcceptRoot;
  bool SendOnly = false;
  // Days a synced folder's trash keeps what other devices deleted; 0: 30.
  int64_t TrashDays = 0;
  // The whole program is paused (each folder's own pause is FolderConfig::Paused).
  bool Paused = false;
  std::vector<Share> Shares;
  std::optional<app::Storage> Storage;  // none: no storage settings

  bool operator==(const Config&) const = default;

  // An independent copy (all lists and records are values).
  Config Clone() const { return *this; }

  // Moves to another room: the current room's folders are kept for a later return
  // and the new room's kept folders, if any, come back. Folders added while no
  // room was set go into the room joined next. Storage settings adopted from the
  // room left are forgotten. Nothing happens when the room does not change.
  void SwitchRoom(const std::string& room);

  // Adds the folder at path (already cleaned) under the id it had when it was
  // stopped, else under a new one; the stopped record is dropped. Returns it.
  const FolderConfig& AddFolder(const std::string& path, const std::string& name);
  // Stops the folder with that id: it leaves Folders and is kept in Stopped.
  // Returns the removed record, if there was one.
  std::optional<FolderConfig> StopFolder(const std::string& id);

  // Writes config.json (two-space indentation, fixed key order) through
  // config.json.tmp, creating the data directory with mode 0700.
  base::Status Save(const std::string& dir) const;
};

// A folder record as config.json and the settings API write it.
base::OrderedJson EncodeFolder(const FolderConfig& f);
// A share link's record as config.json and the settings API write it.
base::OrderedJson EncodeShare(const Share& s);

// The encoded file content, and its decoding (missing keys are zero, unknown keys
// are ignored, a wrong type or malformed JSON is an error).
std::string EncodeConfig(const Config& c);
base::Result<Config> DecodeConfig(std::string_view text);

// Reads config.json, fills in what is missing (CompleteConfig) and saves when
// anything was filled in. A file that cannot be read or parsed is an error and is
// left untouched.
base::Result<Config> LoadConfig(const std::string& dir);

// Fills in what a read configuration lacks: origin, device id, key, device name,
// accept root, migrated room code. Answers whether anything was filled in.
bool CompleteConfig(Config& c);

// The rules a configuration edited by hand must meet before it replaces before:
// what the settings page would refuse to save (a new device name of 1–32
// characters, a room code that is none or valid, folders with distinct ids and
// absolute paths, known access words). The refusal says what is wrong, in the
// user's words.
base::Status CheckConfig(const Config& c, const Config& before);

// What tells one version of config.json from another without reading it. A save
// by rename gives a new inode, a write in place a new change time.
struct ConfigStamp {
  bool Exists = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNanos = 0;
  int64_t ChangedNanos = 0;
  bool operator==(const ConfigStamp&) const = default;
};
ConfigStamp StampConfig(const std::string& dir);

// Reads config.json without side effects; never fails (a missing or broken file
// gives an empty record). Only the origin is filled in.
Config ReadConfig(const std::string& dir);

// How many stopped folders are remembered; the oldest are forgotten first.
inline constexpr size_t kMaxStopped = 256;

// A new folder id: 12 random bytes as unpadded URL-safe base64.
std::string NewFolderID();

// The words that error reports must not contain (names, paths, codes, keys).
std::vector<std::string> PrivateWords(const Config& c);

}  // namespace veltrane::app
