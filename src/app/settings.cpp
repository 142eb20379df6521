// The settings server: guards, the page, and the JSON actions.
#include "app/settings.h"

#include <algorithm>
#include <filesystem>

#include "app/folder_rules.h"
#include "app/room_code.h"
#include "app/shares.h"
#include "app/text.h"
#include "base/file.h"
#include "base/random.h"
#include "report/files.h"
#include "web/pages.h"

namespace veltrane::app {

namespace {

constexpr size_t kMaxBody = 16384;
constexpr std::string_view kPlaceholder = "__NONCE__";

base::Error unknownAction() {
  return base::Error("unknown action", base::ErrorKind::kUnsupported);
}

// JSON text as the page receives it: <, > and & escaped inside strings, so that no
// answer can be read as markup, and a line end.
std::string safeJson(const base::OrderedJson& j) {
  std::string raw = j.dump(-1, ' ', false, base::OrderedJson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

base::Status readStrings(const base::Json& j, std::string_view key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array())
    return base::Fail("json: field paths: expected a list", base::ErrorKind::kInvalid);
  for (const auto& v : *it) {
    if (!v.is_string())
      return base::Fail("json: field paths: expected strings", base::ErrorKind::kInvalid);
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

// A folder's name: the last element of its path.
std::string lastElement(const std::string& path) {
  auto name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

base::Result<ActionRequest> DecodeActionRequest(std::string_view body) {
  ActionRequest r;
  if (body.empty()) return r;
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (auto st = base::ExpectObject(*j, "request"); !st) return base::Fail(st.error());
  base::Status st;
  (st = base::ReadField(*j, "room", r.Room)) && (st = base::ReadField(*j, "create", r.Create)) &&
      (st = base::ReadField(*j, "name", r.Name)) && (st = base::ReadField(*j, "id", r.ID)) &&
      (st = base::ReadField(*j, "full", r.Full)) && (st = base::ReadField(*j, "move", r.Move)) &&
      (st = readStrings(*j, "paths", r.Paths)) && (st = base::ReadField(*j, "access", r.Access)) &&
      (st = base::ReadField(*j, "folderId", r.FolderID)) &&
      (st = base::ReadField(*j, "path", r.Path)) &&
      (st = base::ReadField(*j, "endpoint", r.Endpoint)) &&
      (st = base::ReadField(*j, "region", r.Region)) &&
      (st = base::ReadField(*j, "bucket", r.Bucket)) &&
      (st = base::ReadField(*j, "prefix", r.Prefix)) &&
      (st = base::ReadField(*j, "accessKey", r.AccessKey)) &&
      (st = base::ReadField(*j, "secretKey", r.SecretKey)) &&
      (st = base::ReadField(*j, "on", r.On));
  if (st && j->contains("share") && !(*j)["share"].is_null()) {
    bool share = true;
    if ((st = base::ReadField(*j, "share", share))) r.Share = share;
  }
  if (st && j->contains("days") && !(*j)["days"].is_null()) {
    const auto& d = (*j)["days"];
    if (!d.is_number_integer() || d.get<int64_t>() < -1000000 || d.get<int64_t>() > 1000000) {
      st = base::Fail("json: field days: expected an integer", base::ErrorKind::kInvalid);
    } else {
      r.Days = static_cast<int>(d.get<int64_t>());
    }
  }
  if (!st) return base::Fail(st.error());
  return r;
}

Settings::Settings(std::shared_ptr<Runner> runner, Desktop desktop)
    : runner_(std::move(runner)), desktop_(std::move(desktop)), token_(base::RandomText(24)) {}

Settings::~Settings() {
  Stop();
  quitting_.Wait();
}

base::Status Settings::Start(uint16_t port) {
  base::http::ServerOptions o;
  o.handle = [this](const base::http::Request& req) { return Handle(req); };
  o.max_body = kMaxBody;
  o.max_connections = 64;
  // Choosers keep a request (and its thread) until the user has chosen.
  o.threads = 4;
  o.logger = runner_->Log();
  server_ = std::make_unique<base::http::Server>(std::move(o));
  if (auto st = server_->Start("127.0.0.1", port); !st) return base::Fail(st.error());
  host_ = "127.0.0.1:" + std::to_string(server_->port());
  return base::Ok();
}

void Settings::Stop() {
  if (server_) server_->Stop();
}

std::string Settings::URL() const {
  return "http://" + host_ + "/s/" + token_ + "/";
}

std::string Settings::StateBody(const std::string& warning) const {
  State s = runner_->Report();
  Config c = runner_->Current();
  base::OrderedJson j;
  j["acceptRoot"] = c.AcceptRoot;
  j["deviceName"] = c.DeviceName;
  j["product"] = "Veltrane";
  j["state"] = s.ToJson();
  if (!warning.empty()) j["warning"] = warning;
  return safeJson(j);
}

base::http::Response Settings::Handle(const base::http::Request& req) {
  using base::http::Response;
  if (req.Header("Host") != host_) return Response::Text(403, "forbidden\n");
  const std::string prefix = "/s/" + token_ + "/";
  std::string_view path = req.path();
  if (!path.starts_with(prefix)) return Response::Text(404, "404 page not found\n");
  auto secure = [](Response r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
  };
  std::string_view action = path.substr(prefix.size());

  if (action.empty()) {
    // A fresh nonce per answer: only the page's own script and style run.
    std::string nonce = base::RandomText(18);
    std::string page(web::SettingsPage());
    for (size_t at = page.find(kPlaceholder); at != std::string::npos;
         at = page.find(kPlaceholder, at + nonce.size())) {
      page.replace(at, kPlaceholder.size(), nonce);
    }
    Response r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::move(page);
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'nonce-" + nonce +
                               "'; script-src 'nonce-" + nonce +
                               "'; connect-src 'self'; img-src data:; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'");
    return secure(std::move(r));
  }
  if (req.method() == "POST" && action == "api/quit" && OnQuit) {
    quitting_.Go(OnQuit);
    return secure(Response::Empty(204));
  }
  if (req.method() == "GET" && action == "api/state") {
    return secure(Response::Json(200, StateBody()));
  }
  if (req.method() != "POST" || req.Header("Content-Type") != "application/json") {
    return secure(Response::Text(405, "method\n"));
  }
  // A body that does not decode is refused: running the action with zero values
  // could, for instance, clear a setting the user never meant to touch.
  auto body = DecodeActionRequest(req.msg.body());
  if (!body) {
    base::OrderedJson e;
    e["error"] = "無法讀取這個請求";
    return secure(Response::Json(400, safeJson(e)));
  }
  auto done = Do(action, *body);
  if (!done) {
    if (done.error().kind() == base::ErrorKind::kUnsupported) {
      return secure(Response::Text(404, "404 page not found\n"));
    }
    base::OrderedJson e;
    e["error"] = done.error().text();
    return secure(Response::Json(400, safeJson(e)));
  }
  return secure(Response::Json(200, StateBody(*done)));
}

base::Result<std::string> Settings::Do(std::string_view action, const ActionRequest& req) {
  auto change = [&](const std::function<base::Status(Config&)>& fn) -> base::Result<std::string> {
    if (auto st = runner_->Change(fn); !st) return base::Fail(st.error());
    return std::string();
  };
  if (action == "api/room") {
    std::string code;
    if (req.Create) {
      code = NewRoomCode();
    } else {
      std::string typed;
      for (char c : TrimSpace(req.Room)) {
        if (c == ' ' || c == '-') continue;
        typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      code = EnteredRoom(typed, base::NowMillis());
    }
    if (!ValidRoom(code)) return base::Fail("房間代碼不正確，請確認每個字元都輸入正確");
    return change([&](Config& c) {
      c.SwitchRoom(code);
      return base::Ok();
    });
  }
  if (action == "api/leave") {
    return change([](Config& c) {
      c.SwitchRoom("");
      return base::Ok();
    });
  }
  if (action == "api/device") {
    std::string name = TrimSpace(req.Name);
    size_t n = CharCount(name);
    if (n < 1 || n > 32) return base::Fail("裝置名稱是 1–32 個字");
    return change([&](Config& c) {
      c.DeviceName = name;
      return base::Ok();
    });
  }
  if (action == "api/accept-root") return setAcceptRoot(req);
  if (action == "api/folders/add") return addFolder(req);
  if (action == "api/folders/remove") return removeFolder(req.ID);
  if (action == "api/folders/open") {
    auto st = runner_->Report();
    if (st.Folders && desktop_.Open) {
      for (const auto& f : *st.Folders) {
        if (f.ID == req.ID) desktop_.Open(f.Path);
      }
    }
    return std::string();
  }
  if (action == "api/network/check") {
    runner_->CheckNetwork(req.Full);
    return std::string();
  }
  auto changeShares =
      [&](const std::function<base::Status(Config&)>& fn) -> base::Result<std::string> {
    if (auto st = runner_->ChangeShares(fn); !st) return base::Fail(st.error());
    return std::string();
  };
  auto findShare = [](Config& c, const std::string& id) -> Share* {
    auto it = std::find_if(c.Shares.begin(), c.Shares.end(),
                           [&](const Share& s) { return s.ID == id; });
    return it == c.Shares.end() ? nullptr : &*it;
  };
  if (action == "api/shares/create") return createShare(req);
  if (action == "api/shares/add") return addToShare(req);
  if (action == "api/shares/update") {
    return changeShares([&](Config& c) -> base::Status {
      Share* s = findShare(c, req.ID);
      if (!s) return base::Fail(std::string(kShareNotFound));
      return UpdateShare(*s, req.Name, req.Access, req.Days, base::NowMillis());
    });
  }
  if (action == "api/shares/remove") {
    return changeShares([&](Config& c) -> base::Status {
      std::erase_if(c.Shares, [&](const Share& s) { return s.ID == req.ID; });
      return base::Ok();
    });
  }
  if (action == "api/shares/remove-file") {
    return changeShares([&](Config& c) -> base::Status {
      Share* s = findShare(c, req.ID);
      if (!s) return base::Fail(std::string(kShareNotFound));
      RemoveShareFile(*s, req.FolderID, req.Path);
      return base::Ok();
    });
  }
  if (action == "api/storage/save") {
    auto saved = runner_->SaveStorage({req.Endpoint, req.Region, req.Bucket, req.Prefix,
                                       req.AccessKey, req.SecretKey, req.Share.value_or(true)});
    if (!saved) return base::Fail(saved.error());
    return *saved;
  }
  if (action == "api/storage/remove") {
    if (auto st = runner_->RemoveStorage(); !st) return base::Fail(st.error());
    return std::string();
  }
  if (action == "api/error-reports") {
    if (auto st = report::SetOff(runner_->Dir(), !req.On); !st) return base::Fail(st.error());
    return std::string();
  }
  if (action == "api/update/check") {
    if (!CheckUpdate) return base::Fail("這個版本不會自動更新");
    return CheckUpdate();
  }
  return base::Fail(unknownAction());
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
  if (got.files.empty()) return base::Fail("只能分享同步資料夾裡的檔案");
  std::string note;
  if (got.outside > 0) {
    note = "有 " + std::to_string(got.outside) + " 個檔案不在同步資料夾裡，沒有加入";
  }
  return std::make_pair(std::move(got.files), std::move(note));
}

base::Result<std::string> Settings::createShare(const ActionRequest& req) {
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

base::Result<std::string> Settings::addToShare(const ActionRequest& req) {
  auto picked = pickShareFiles(req.Paths);
  if (!picked) return base::Fail(picked.error());
  auto& [files, note] = *picked;
  if (files.empty()) return std::string();
  auto st = runner_->ChangeShares([&](Config& c) -> base::Status {
    auto it = std::find_if(c.Shares.begin(), c.Shares.end(),
                           [&](const Share& s) { return s.ID == req.ID; });
    if (it == c.Shares.end()) return base::Fail(std::string(kShareNotFound));
    return AddShareFiles(*it, files);
  });
  if (!st) return base::Fail(st.error());
  if (!note.empty()) return base::Fail(note);
  return std::string();
}

base::Result<std::string> Settings::addFolder(const ActionRequest& req) {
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
  path = std::filesystem::path(TrimSpace(path)).lexically_normal().string();
  if (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (auto st = CheckShareable(path); !st) return base::Fail(st.error());
  auto state = runner_->Report();
  Config cfg = runner_->Current();
  std::vector<FolderConfig> listed = state.Folders ? *state.Folders : std::vector<FolderConfig>{};
  if (auto st = FolderConflict(path, listed, runner_->Dir(), cfg); !st) {
    return base::Fail(st.error());
  }
  auto st = runner_->Change([&](Config& c) -> base::Status {
    // Checked again on the copy that is saved: another request may have added an
    // overlapping folder meanwhile.
    if (auto again = FolderConflict(path, c.Folders, runner_->Dir(), c); !again) {
      return base::Fail(again.error());
    }
    c.Folders.push_back(FolderConfig{NewFolderID(), lastElement(path), path, {}, "", ""});
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return std::string();
}

base::Result<std::string> Settings::removeFolder(const std::string& id) {
  std::optional<FolderConfig> removed;
  auto st = runner_->Change([&](Config& c) {
    auto it = std::find_if(c.Folders.begin(), c.Folders.end(),
                           [&](const FolderConfig& f) { return f.ID == id; });
    if (it != c.Folders.end()) removed = *it;
    std::erase_if(c.Folders, [&](const FolderConfig& f) { return f.ID == id; });
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (removed && desktop_.Forget) desktop_.Forget(*removed);
  return std::string();
}

base::Result<std::string> Settings::setAcceptRoot(const ActionRequest& req) {
  std::vector<std::string> paths = req.Paths;
  if (paths.empty()) {
    if (!desktop_.PickFolder) return base::Fail("這台電腦無法選擇資料夾");
    auto picked = desktop_.PickFolder("選擇收到的資料夾要放的位置");
    if (!picked) return base::Fail(picked.error());
    if (!*picked) return std::string();
    paths.push_back(**picked);
  }
  if (paths.size() != 1) return base::Fail("請選一個資料夾");
  if (auto st = runner_->SetAcceptRoot(paths.front(), req.Move, desktop_.Forget); !st) {
    return base::Fail(st.error());
  }
  return std::string();
}

}  // namespace veltrane::app
