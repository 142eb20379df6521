// State: the background program's report for the settings page, and the records
// it is made of (network, move of received folders, updates). Plain values; the
// Runner fills them under its lock and encodes them outside it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/json.h"
#include "engine/status.h"
#include "room/routes.h"

namespace veltrane::app {

// What the last network check found.
struct NetworkState {
  std::string Kind = "offline";  // "direct", "restricted", "blocked", "offline"
  std::string Public;            // the public address as the first server saw it
  bool NoIce = false;            // the origin gives no ICE servers: rooms cannot connect
  int64_t Checked = 0;           // Unix ms when the check began; 0: none yet
  bool Checking = false;
  std::optional<room::Routes> Routes;  // the last route check, if any
  int64_t RoutesChecked = 0;

  base::OrderedJson ToJson() const;
};

// The progress of moving the received folders to a new place.
struct MoveState {
  std::string To;
  int64_t Done = 0;
  int64_t Total = 0;
  bool Active = false;
  std::string Error;

  base::OrderedJson ToJson() const;
};

// The updater's report; State "off" when this build does not update itself.
struct UpdateStatus {
  int64_t Checked = 0;
  std::string Latest;
  std::string State;
  std::string Error;      // the detail, as the updater gives it
  std::string ErrorText;  // what the user reads for it ("errorText")

  base::OrderedJson ToJson() const;
};

// A share link as the settings page shows it.
struct ShareState {
  app::Share Share;
  std::string Link;
  bool Expired = false;
  std::vector<std::string> Missing;  // paths of its files that are not found
  int64_t Visitors = 0;              // members of its room connected to its engine

  base::OrderedJson ToJson() const;
};

struct State {
  bool Running = false;
  std::string Error;
  std::string Room;
  std::string Web;  // the room's web page; empty without a room
  std::vector<ShareState> Shares;
  base::OrderedJson Storage;  // the storage view; null: left out
  std::string AcceptRoot;
  std::optional<MoveState> Moving;
  std::string Version;
  UpdateStatus Update;
  bool Background = false;
  std::optional<bool> ErrorReports;  // none: this build makes no reports
  int64_t RelayUsed = 0;
  int64_t RelayLimit = 0;
  bool RelayQuota = false;
  bool Paused = false;  // the whole program; a folder's own pause is in its record
  NetworkState Network;
  std::string Device;
  engine::StatusReport Sync;
  std::optional<std::vector<FolderConfig>> Folders;  // none: null
  // Ids of folders whose directory is not there: never shown as in sync.
  std::vector<std::string> MissingFolders;

  // The keys in their fixed order, the optional ones left out when empty.
  base::OrderedJson ToJson() const;
};

}  // namespace veltrane::app
