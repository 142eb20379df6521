#include "cmd/veltrane/cli.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/service_record.h"
#include "app/shares.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "cmd/veltrane/flags.h"
#include "cmd/veltrane/status_text.h"

namespace veltrane::cmd {

namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kNotRunning =
    "Veltrane 沒有在執行。用「veltrane --background」啟動背景程式。";
// An action that changes the room waits until the old room's engine has ended.
constexpr std::chrono::seconds kActionLimit{120};

// One command's talk with the background program, connected on first use, and its
// output.
class Session {
 public:
  Session(std::string dir, std::FILE* out, std::FILE* err)
      : dir_(std::move(dir)), out_(out), err_(err) {}

  void Print(const std::string& text) { std::fputs(text.c_str(), out_); }
  // Prints why on the error output: status 1.
  int Refuse(const std::string& why) {
    std::fprintf(err_, "%s\n", why.c_str());
    return 1;
  }
  // Prints what is wrong and the usage (flags.h) on the error output: status 2.
  int Misuse(const std::string& what) {
    std::fprintf(err_, "%s\n%s", what.c_str(), Usage("veltrane").c_str());
    return 2;
  }
  // The state body; nullopt once the reason is printed.
  std::optional<base::Json> State() {
    auto text = call("api/state", nullptr);
    if (!text) return std::nullopt;
    return base::ParseJson(*text).value_or(base::Json());
  }
  // The state body's state with its keys in the program's order; nullopt once the
  // reason is printed.
  std::optional<base::OrderedJson> OrderedState() {
    auto text = call("api/state", nullptr);
    if (!text) return std::nullopt;
    auto j = base::OrderedJson::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("state")) return base::OrderedJson();
    return j["state"];
  }
  // Runs an action: the state body after it (its warning printed on the error
  // output); nullopt once the refusal is printed.
  std::optional<base::Json> Act(const std::string& action, const base::Json& body) {
    std::string text = body.dump();
    auto answer = call(action, &text);
    if (!answer) return std::nullopt;
    auto j = base::ParseJson(*answer).value_or(base::Json());
    if (auto w = j.find("warning"); w != j.end() && w->is_string()) {
      std::fprintf(err_, "%s\n", w->get<std::string>().c_str());
    }
    return j;
  }
  // A one-time address of the settings page; nullopt once the reason is printed.
  std::optional<std::string> PageURL() {
    if (!connect()) return std::nullopt;
    auto url = remote_->PageURL();
    if (!url) {
      Refuse("無法開啟 Veltrane 設定：" + url.error().Text());
      return std::nullopt;
    }
    return *url;
  }

 private:
  bool connect() {
    if (remote_) return true;
    auto r = app::Connect(dir_);
    if (!r) {
      Refuse(std::string(kNotRunning));
      return false;
    }
    remote_.emplace(std::move(*r));
    return true;
  }
  // A GET of path, or a POST of the JSON body: the text of the answer, a JSON object.
  std::optional<std::string> call(const std::string& path, const std::string* body) {
    if (!connect()) return std::nullopt;
    base::http::ClientRequest req;
    req.Url = remote_->Info().URL + path;
    if (body) {
      req.Method = "POST";
      req.Headers = {{"Content-Type", "application/json"}};
      req.Body = *body;
      req.HasBody = true;
    }
    req.Timeout = kActionLimit;
    auto res = base::http::Fetch(base::Context::Background(), req);
    if (!res) {
      Refuse("無法連到 Veltrane，程式可能沒有在執行。（" + res.error().Text() + "）");
      return std::nullopt;
    }
    auto j = base::ParseJson(res->Body);
    if (res->Status == 400 && j && j->is_object() && j->contains("error") &&
        (*j)["error"].is_string()) {
      Refuse((*j)["error"].get<std::string>());
      return std::nullopt;
    }
    if (res->Status != 200 || !j || !j->is_object()) {
      Refuse("操作沒有完成（錯誤 " + std::to_string(res->Status) + "），請再試一次。");
      return std::nullopt;
    }
    return std::move(res->Body);
  }

  const std::string dir_;
  std::FILE* const out_;
  std::FILE* const err_;
  std::optional<app::Remote> remote_;
};

const base::Json& StateOf(const base::Json& body) {
  static const base::Json kNull;
  auto it = body.find("state");
  return it == body.end() || !it->is_object() ? kNull : *it;
}

// The elements of an array field of the state; none for null.
base::Json ListOf(const base::Json& body, const char* key) {
  const auto& st = StateOf(body);
  auto it = st.find(key);
  return it == st.end() || !it->is_array() ? base::Json::array() : *it;
}

std::string TextOf(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? "" : it->get<std::string>();
}

// A path typed here, made absolute: the background program does not run in this
// directory.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

std::string Joined(const Args& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); i++) out += (i > from ? " " : "") + args[i];
  return out;
}

int StatusCommand(Session& s, const Args& args) {
  bool json = false;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] != "--json" && args[i] != "-json")
      return s.Misuse("status: unknown argument " + args[i]);
    json = true;
  }
  if (json) {
    // The state alone: the body's page key is the page's, and no script's business.
    auto state = s.OrderedState();
    if (!state) return 1;
    s.Print(state->dump(2, ' ', false, base::OrderedJson::error_handler_t::replace) + "\n");
    return 0;
  }
  auto body = s.State();
  if (!body) return 1;
  s.Print(StatusText(*body));
  return 0;
}

int URLCommand(Session& s, const Args& args) {
  if (args.size() > 1) return s.Misuse("url takes no arguments");
  auto url = s.PageURL();
  if (!url) return 1;
  s.Print(*url + "\n");
  return 0;
}

int RoomCommand(Session& s, const Args& args) {
  std::string sub = args.size() > 1 ? args[1] : "";
  std::optional<base::Json> body;
  if (sub == "create" && args.size() == 2) {
    body = s.Act("api/room", {{"create", true}});
  } else if (sub == "join" && args.size() >= 3) {
    // A code copied in its groups may come as several words.
    body = s.Act("api/room", {{"room", Joined(args, 2)}});
  } else if (sub == "leave" && args.size() == 2) {
    body = s.Act("api/leave", base::Json::object());
    if (!body) return 1;
    s.Print("已離開房間\n");
    return 0;
  } else {
    return s.Misuse("usage: room create | room join CODE | room leave");
  }
  if (!body) return 1;
  s.Print((sub == "create" ? "已建立房間：" : "已加入房間：") + TextOf(StateOf(*body), "room") +
          "\n");
  return 0;
}

// The folder of the state that id names, by its ID or its path.
std::optional<base::Json> FindFolder(const base::Json& body, const std::string& id) {
  for (const auto& f : ListOf(body, "folders")) {
    if (TextOf(f, "id") == id || TextOf(f, "path") == Absolute(id)) return f;
  }
  return std::nullopt;
}

int FolderCommand(Session& s, const Args& args) {
  std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "add" && args.size() == 3 && !args[2].empty()) {
    std::string path = Absolute(args[2]);
    auto body = s.Act("api/folders/add", {{"paths", {path}}});
    if (!body) return 1;
    auto added = FindFolder(*body, path);
    s.Print("已新增資料夾：" + path + (added ? "（ID " + TextOf(*added, "id") + "）" : "") + "\n");
    return 0;
  }
  if (sub == "remove" && args.size() == 3) {
    auto before = s.State();
    if (!before) return 1;
    auto f = FindFolder(*before, args[2]);
    if (!f) return s.Refuse("找不到這個資料夾：" + args[2]);
    if (!s.Act("api/folders/remove", {{"id", TextOf(*f, "id")}})) return 1;
    s.Print("已停止同步：" + TextOf(*f, "path") + "（檔案會留著）\n");
    return 0;
  }
  if (sub == "list" && args.size() == 2) {
    auto body = s.State();
    if (!body) return 1;
    s.Print(FolderListText(*body));
    return 0;
  }
  return s.Misuse("usage: folder add PATH | folder remove ID | folder list");
}

int ShareCommand(Session& s, const Args& args) {
  std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "create" && args.size() >= 3) {
    base::Json paths = base::Json::array();
    for (size_t i = 2; i < args.size(); i++) paths.push_back(Absolute(args[i]));
    auto body = s.Act("api/shares/create", {{"paths", paths}});
    if (!body) return 1;
    // A new link goes first in the list.
    auto shares = ListOf(*body, "shares");
    s.Print("已建立分享連結：" + (shares.empty() ? "" : TextOf(shares.front(), "link")) + "\n");
    return 0;
  }
  if (sub == "remove" && args.size() == 3) {
    auto before = s.State();
    if (!before) return 1;
    bool known = false;
    for (const auto& sh : ListOf(*before, "shares")) known = known || TextOf(sh, "id") == args[2];
    if (!known) return s.Refuse(std::string(app::kShareNotFound));
    if (!s.Act("api/shares/remove", {{"id", args[2]}})) return 1;
    s.Print("已停止分享\n");
    return 0;
  }
  if (sub == "list" && args.size() == 2) {
    auto body = s.State();
    if (!body) return 1;
    s.Print(ShareListText(*body, base::NowMillis()));
    return 0;
  }
  return s.Misuse("usage: share create PATH... | share list | share remove ID");
}

// pause [FOLDER] and resume [FOLDER]: the folder of that ID or path, or the whole
// program.
int PauseCommand(Session& s, const Args& args) {
  const bool pause = args[0] == "pause";
  if (args.size() > 2) return s.Misuse("usage: " + args[0] + " [FOLDER]");
  base::Json req = {{"paused", pause}};
  std::string what = "同步";
  if (args.size() == 2) {
    auto before = s.State();
    if (!before) return 1;
    auto f = FindFolder(*before, args[1]);
    if (!f) return s.Refuse("找不到這個資料夾：" + args[1]);
    req["id"] = TextOf(*f, "id");
    what = "資料夾「" + TextOf(*f, "name") + "」";
  }
  if (!s.Act("api/pause", req)) return 1;
  s.Print((pause ? "已暫停" : "已繼續") + what + "\n");
  return 0;
}

int NameCommand(Session& s, const Args& args) {
  if (args.size() < 2) return s.Misuse("usage: name NAME");
  auto body = s.Act("api/device", {{"name", Joined(args, 1)}});
  if (!body) return 1;
  s.Print("裝置名稱：" + TextOf(*body, "deviceName") + "\n");
  return 0;
}

struct CommandInfo {
  std::string_view Name;
  int (*Run)(Session&, const Args&);
};

constexpr CommandInfo kCommands[] = {
    {"status", StatusCommand}, {"url", URLCommand},      {"room", RoomCommand},
    {"folder", FolderCommand}, {"share", ShareCommand},  {"name", NameCommand},
    {"pause", PauseCommand},   {"resume", PauseCommand},
};

}  // namespace

bool IsCommand(const std::vector<std::string>& args) {
  return !args.empty() && !args[0].empty() && args[0][0] != '-';
}

int RunCommand(const std::vector<std::string>& args, const std::string& dir, std::FILE* out,
               std::FILE* err) {
  Session s(dir, out, err);
  if (args.empty()) return s.Misuse("no command");
  for (const auto& c : kCommands) {
    if (args[0] == c.Name) return c.Run(s, args);
  }
  return s.Misuse("unknown command: " + args[0]);
}

std::string CommandUsage() {
  return R"(Commands (they talk to the running background program):
  status [--json]       this computer, the room, the devices and how they connect,
                        each folder's state, progress and problems, the network;
                        --json prints the state as JSON
  url                   print a one-time address of the settings page (good once,
                        for a minute)
  room create           create a room and join it
  room join CODE        join the room of that code
  room leave            leave the room
  folder add PATH       sync the folder at PATH
  folder remove ID      stop syncing the folder of that ID or path (its files stay)
  folder list           list the synced folders with their IDs
  share create PATH...  make a share link of files in the synced folders
  share list            list the share links with their IDs
  share remove ID       stop the share link of that ID
  name NAME             set this computer's name
  pause [FOLDER]        pause the folder of that ID or path, or without one the
                        whole program: nothing is sent or taken until resumed
  resume [FOLDER]       resume it; what changed meanwhile follows
Exit status: 0 done, 1 refused (the reason on stderr) or no background program
running, 2 a usage error.
)";
}

}  // namespace veltrane::cmd
