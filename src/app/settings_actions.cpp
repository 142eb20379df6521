// The settings page's JSON actions: the table from an action's name to its
// decoder and its handler, and the handlers.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "app/actions.h"
#include "app/folder_rules.h"
#include "app/room_code.h"
#include "app/settings.h"
#include "app/shares.h"
#include "app/text.h"
#include "base/text.h"
#include "report/files.h"

namespace veltrane::app {

namespace {

// The answer to a body that does not decode for its action.
constexpr std::string_view kUnreadable = "無法讀取這個請求";

// An action's run: decodes the body into its request, then hands it to the handler.
template <auto Decode, auto Handler>
base::Result<std::string> Bound(Settings& s, const base::Json& body) {
  auto req = Decode(body);
  if (!req) return base::Fail(std::string(kUnreadable), base::ErrorKind::kInvalid);
  return (s.*Handler)(*req);
}

base::Result<std::string> Done(const base::Status& st) {
  if (!st) return base::Fail(st.error());
  return std::string();
}

// A folder's name: the last element of its path.
std::string LastElement(const std::string& path) {
  auto name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

Share* FindShare(Config& c, const std::string& id) {
  auto it =
      std::find_if(c.Shares.begin(), c.Shares.end(), [&](const Share& s) { return s.ID == id; });
  return it == c.Shares.end() ? nullptr : &*it;
}

}  // namespace

const std::map<std::string_view, Settings::ActionRun>& Settings::actions() {
  static const std::map<std::string_view, ActionRun> kActions = {
      {"api/room", Bound<DecodeRoomRequest, &Settings::room>},
      {"api/leave", Bound<DecodeEmptyRequest, &Settings::leave>},
      {"api/device", Bound<DecodeDeviceRequest, &Settings::device>},
      {"api/accept-root", Bound<DecodePathsRequest, &Settings::setAcceptRoot>},
      {"api/folders/add", Bound<DecodePathsRequest, &Settings::addFolder>},
      {"api/folders/remove", Bound<DecodeIDRequest, &Settings::removeFolder>},
      {"api/folders/open", Bound<DecodeIDRequest, &Settings::openFolder>},
      {"api/network/check", Bound<DecodeNetworkCheckRequest, &Settings::checkNetwork>},
      {"api/shares/create", Bound<DecodeShareFilesRequest, &Settings::createShare>},
      {"api/shares/add", Bound<DecodeShareFilesRequest, &Settings::addToShare>},
      {"api/shares/update", Bound<DecodeShareUpdateRequest, &Settings::updateShare>},
      {"api/shares/remove", Bound<DecodeIDRequest, &Settings::removeShare>},
      {"api/shares/remove-file", Bound<DecodeShareFileRequest, &Settings::removeShareFile>},
      {"api/storage/save", Bound<DecodeStorageRequest, &Settings::saveStorage>},
      {"api/storage/remove", Bound<DecodeEmptyRequest, &Settings::removeStorage>},
      {"api/error-reports", Bound<DecodeErrorReportsRequest, &Settings::setErrorReports>},
      {"api/pause", Bound<DecodePauseRequest, &Settings::pause>},
      {"api/update/check", Bound<DecodeEmptyRequest, &Settings::checkUpdate>},
  };
  return kActions;
}

base::Result<std::string> Settings::Do(std::string_view action, std::string_view body) {
  // A body that does not decode is refused: running the action with zero values
  // could, for instance, clear a setting the user never meant to touch.
  auto j = ParseActionBody(body);
  if (!j) return base::Fail(std::string(kUnreadable), base::ErrorKind::kInvalid);
  auto it = actions().find(action);
  if (it == actions().end()) {
    return base::Fail("unknown action", base::ErrorKind::kUnsupported);
  }
  return it->second(*this, *j);
}

base::Result<std::string> Settings::room(const RoomRequest& req) {
  std::string code;
  if (req.Create) {
    code = NewRoomCode();
  } else {
    std::string typed;
    for (char c : base::TrimSpace(req.Room)) {
      if (c == ' ' || c == '-') continue;
      typed.push_back(base::Lower(c));
    }
    code = EnteredRoom(typed, base::NowMillis());
  }
  if (!ValidRoom(code)) return base::Fail("房間代碼不正確，請確認每個字元都輸入正確");
  return Done(runner_->Change([&](Config& c) {
    c.SwitchRoom(code);
    return base::Ok();
  }));
}

base::Result<std::string> Settings::pause(const PauseRequest& req) {
  return Done(runner_->Pause(req.ID, req.Paused));
}

base::Result<std::string> Settings::leave(const EmptyRequest&) {
  return Done(runner_->Change([](Config& c) {
    c.SwitchRoom("");
    return base::Ok();
  }));
}

base::Result<std::string> Settings::device(const DeviceRequest& req) {
  std::string name(base::TrimSpace(req.Name));
  size_t n = CharCount(name);
  if (n < 1 || n > 32) return base::Fail("裝置名稱是 1–32 個字");
  return Done(runner_->Change([&](Config& c) {
    c.DeviceName = name;
    return base::Ok();
  }));
}

base::Result<std::string> Settings::setAcceptRoot(const PathsRequest& req) {
  std::vector<std::string> paths = req.Paths;
  if (paths.empty()) {
    if (!desktop_.PickFolder) return base::Fail("這台電腦無法選擇資料夾");
    auto picked = desktop_.PickFolder("選擇收到的資料夾要放的位置");
    if (!picked) return base::Fail(picked.error());
    if (!*picked) return std::string();
    paths.push_back(**picked);
  }
  if (paths.size() != 1) return base::Fail("請選一個資料夾");
  return Done(runner_->SetAcceptRoot(paths.front(), req.Move, desktop_.Forget));
}

base::Result<std::string> Settings::addFolder(const PathsRequest& req) {
  std::string path;
  if (!req.Paths.empty()) {
    path = req.Paths.front();
  } else {
    if (!desktop_.PickFolder) return base::Fail("這台電腦無法選擇資料夾");
    auto picked = desktop_.PickFolder("選擇要同步的資料夾");
    if (!picked) return base::Fail(picked.error());
    if (!*picked) return std::string();  // cancelled: nothing changes
    path = **picked;
  }
  path = std::filesystem::path(base::TrimSpace(path)).lexically_normal().string();
  if (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (auto st = CheckShareable(path); !st) return base::Fail(st.error());
  auto state = runner_->Report();
  Config cfg = runner_->Current();
  std::vector<FolderConfig> listed = state.Folders ? *state.Folders : std::vector<FolderConfig>{};
  if (auto st = FolderConflict(path, listed, runner_->Dir(), cfg); !st) {
    return base::Fail(st.error());
  }
  return Done(runner_->Change([&](Config& c) -> base::Status {
    // Checked again on the copy that is saved: another request may have added an
    // overlapping folder meanwhile.
    if (auto again = FolderConflict(path, c.Folders, runner_->Dir(), c); !again) {
      return base::Fail(again.error());
    }
    c.AddFolder(path, LastElement(path));
    return base::Ok();
  }));
}

base::Result<std::string> Settings::removeFolder(const IDRequest& req) {
  std::optional<FolderConfig> removed;
  auto st = runner_->Change([&](Config& c) {
    removed = c.StopFolder(req.ID);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (removed && desktop_.Forget) desktop_.Forget(*removed);
  return std::string();
}

base::Result<std::string> Settings::openFolder(const IDRequest& req) {
  auto st = runner_->Report();
  if (st.Folders && desktop_.Open) {
    for (const auto& f : *st.Folders) {
      if (f.ID == req.ID) desktop_.Open(f.Path);
    }
  }
  return std::string();
}

base::Result<std::string> Settings::checkNetwork(const NetworkCheckRequest& req) {
  runner_->CheckNetwork(req.Full);
  return std::string();
}

base::Result<std::pair<std::vector<ShareFile>, std::string>> Settings::pickShareFiles(
    const std::vector<std::string>& typed) {
  auto state = runner_->Report();
  std::vector<FolderConfig> folders = state.Folders ? *state.Folders : std::vector<FolderConfig>{};
  if (folders.empty()) return base::Fail("先新增一個同步資料夾，再分享其中的檔案");
  std::vector<std::string> paths = typed;
  if (paths.empty()) {
    if (!desktop_.PickFiles) return base::Fail("這台電腦無法選擇檔案");
    auto picked = desktop_.PickFiles("選擇要分享的檔案（可以多選）", folders.front().Path);
    if (!picked) return base::Fail(picked.error());
    if (!*picked) return std::make_pair(std::vector<ShareFile>{}, std::string());
    paths = std::move(**picked);
  }
  auto got = ShareFilesFor(paths, folders);
  if (got.Files.empty()) return base::Fail("只能分享同步資料夾裡的檔案");
  std::string note;
  if (got.Outside > 0) {
    note = "有 " + std::to_string(got.Outside) + " 個檔案不在同步資料夾裡，沒有加入";
  }
  return std::make_pair(std::move(got.Files), std::move(note));
}

base::Result<std::string> Settings::createShare(const ShareFilesRequest& req) {
  auto picked = pickShareFiles(req.Paths);
  if (!picked) return base::Fail(picked.error());
  auto& [files, note] = *picked;
  if (files.empty()) return std::string();  // a cancelled choice
  auto st = runner_->ChangeShares([&](Config& c) -> base::Status {
    if (c.Shares.size() >= kMaxShares) {
      return base::Fail("最多 " + std::to_string(kMaxShares) + " 個分享連結，請先停止不用的");
    }
    Share s;
    s.ID = NewShareCode();
    s.Name = ShareName(files);
    s.Access = "read";
    s.Created = base::NowMillis();
    if (auto added = AddShareFiles(s, files); !added) return base::Fail(added.error());
    c.Shares.insert(c.Shares.begin(), std::move(s));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Created, yet some paths were left out: the action answers with that note.
  if (!note.empty()) return base::Fail(note);
  return std::string();
}

base::Result<std::string> Settings::addToShare(const ShareFilesRequest& req) {
  auto picked = pickShareFiles(req.Paths);
  if (!picked) return base::Fail(picked.error());
  auto& [files, note] = *picked;
  if (files.empty()) return std::string();
  auto st = runner_->ChangeShares([&](Config& c) -> base::Status {
    Share* s = FindShare(c, req.ID);
    if (!s) return base::Fail(std::string(kShareNotFound));
    return AddShareFiles(*s, files);
  });
  if (!st) return base::Fail(st.error());
  if (!note.empty()) return base::Fail(note);
  return std::string();
}

base::Result<std::string> Settings::updateShare(const ShareUpdateRequest& req) {
  return Done(runner_->ChangeShares([&](Config& c) -> base::Status {
    Share* s = FindShare(c, req.ID);
    if (!s) return base::Fail(std::string(kShareNotFound));
    return UpdateShare(*s, req.Name, req.Access, req.Days, base::NowMillis());
  }));
}

base::Result<std::string> Settings::removeShare(const IDRequest& req) {
  return Done(runner_->ChangeShares([&](Config& c) -> base::Status {
    std::erase_if(c.Shares, [&](const Share& s) { return s.ID == req.ID; });
    return base::Ok();
  }));
}

base::Result<std::string> Settings::removeShareFile(const ShareFileRequest& req) {
  return Done(runner_->ChangeShares([&](Config& c) -> base::Status {
    Share* s = FindShare(c, req.ID);
    if (!s) return base::Fail(std::string(kShareNotFound));
    RemoveShareFile(*s, req.FolderID, req.Path);
    return base::Ok();
  }));
}

base::Result<std::string> Settings::saveStorage(const StorageRequest& req) {
  return runner_->SaveStorage({req.Endpoint, req.Region, req.Bucket, req.Prefix, req.AccessKey,
                               req.SecretKey, req.Share.value_or(true)});
}

base::Result<std::string> Settings::removeStorage(const EmptyRequest&) {
  return Done(runner_->RemoveStorage());
}

base::Result<std::string> Settings::setErrorReports(const ErrorReportsRequest& req) {
  return Done(report::SetOff(runner_->Dir(), !req.On));
}

base::Result<std::string> Settings::checkUpdate(const EmptyRequest&) {
  if (!CheckUpdate) return base::Fail("這個版本不會自動更新");
  return CheckUpdate();
}

}  // namespace veltrane::app
