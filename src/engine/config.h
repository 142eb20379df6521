// The engine's settings, its folder records and its desktop hooks.
//
// Plain values filled by the owner before New; the engine keeps its own copy.
// A Shell's methods are called from the engine's threads, several at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bucket/client.h"
#include "engine/relay_meter.h"
#include "engine/upload_ledger.h"

namespace veltrane::engine {

// One synced folder, as the configuration file holds it.
struct FolderConfig {
  std::string ID;
  std::string Name;
  std::string Path;
  std::vector<std::string> Only;  // paths the folder is limited to; empty: the whole folder
  std::string Access;             // "", "send", "read" or "edit"
  std::string Store;              // area in the storage bucket; empty: the folder's name
  // Paused here: nothing is sent to or taken from other devices until it resumes.
  bool Paused = false;

  bool operator==(const FolderConfig&) const = default;
};

// Desktop hooks: where a platform shows sync state in its file manager.
class Shell {
 public:
  virtual ~Shell() = default;
  // A file is on its way to this device.
  virtual void Coming(const FolderConfig& folder, const std::string& full, int64_t size,
                      int64_t time) = 0;
  // An announced file will not come after all.
  virtual void Gone(const FolderConfig& folder, const std::string& full) = 0;
  // Called once when a folder starts.
  virtual base::Status Prepare(const FolderConfig& folder) = 0;
  // The file now matches another device (true) or has a change not yet taken (false).
  virtual void Synced(const FolderConfig& folder, const std::string& full, bool inSync) = 0;
};

// The shell that does nothing.
class NoopShell : public Shell {
 public:
  void Coming(const FolderConfig&, const std::string&, int64_t, int64_t) override {}
  void Gone(const FolderConfig&, const std::string&) override {}
  base::Status Prepare(const FolderConfig&) override { return base::Ok(); }
  void Synced(const FolderConfig&, const std::string&, bool) override {}
};

// Runs the engine's room until it stops or ctx ends; its error is Run's result.
using RoomRunner = std::function<base::Status(const base::Ctx& ctx)>;

struct Config {
  std::string DeviceID;
  std::string DeviceName;
  std::string StateDir;  // where the index files live
  std::vector<FolderConfig> Folders;
  std::string AcceptRoot;  // empty: offered folders are not accepted
  // Ids of folders the user stopped here: offers of them are never accepted.
  std::vector<std::string> Declined;
  // The whole program is paused: every folder as if it were paused itself.
  bool Paused = false;
  std::chrono::milliseconds Settle{0};         // 0: 500 ms
  std::chrono::milliseconds FullScanEvery{0};  // 0: 10 minutes
  // Days a file moved into a folder's trash is kept before the engine removes it;
  // 0 (or less): 30.
  int TrashDays = 0;
  // Called with every folder after one was accepted.
  std::function<void(const std::vector<FolderConfig>&)> OnFoldersChanged;
  std::shared_ptr<engine::Shell> Shell;  // none: the no-op shell
  // The daily relay allowance, shared by every engine; none: nothing is counted.
  std::shared_ptr<RelayMeter> Relay;
  // The storage bucket, shared with other engines; none: no storage.
  std::shared_ptr<bucket::Client> Cloud;
  // Mirror the folders into the bucket (the room's engine; share links only read).
  bool CloudUpload = false;
  // Unix ms after which no storage link handed out may hold; none or 0: 72 hours.
  std::function<int64_t()> CloudLinksUntil;
  // A complete control message sent once to each new device; none: nothing is sent.
  std::optional<std::string> CloudOffer;
  // Receives storage settings offered by another device.
  std::function<void(const std::string&)> OnCloudOffer;
  std::optional<base::Logger> Logger;  // none: a logger that discards
  // What the "edit" folders take from members in a day (share links' visitors).
  UploadLedger::Limits Uploads;
};

}  // namespace veltrane::engine
