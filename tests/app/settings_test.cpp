// The settings server over real HTTP with a real Runner: its guards, and the
// actions with their checks and exact messages.
#include "app/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/room_code.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"

namespace veltrane::app {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtsetXXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    dir_ = root_ + "/data";
    fs::create_directories(dir_);
    fs::create_directories(root_ + "/home");
    // Nothing may leave loopback: the room's origin is a closed local port.
    std::ofstream(dir_ + "/config.json") << R"({"origin":"http://127.0.0.1:9"})";
    Runner::Options o;
    o.Version = "0.7.1";
    o.LoopbackOnly = true;
    o.Check = [](const base::Ctx&, const std::string&, bool) {
      NetworkState n;
      n.Kind = "direct";
      n.Checked = 1;
      return n;
    };
    o.NewEngine = [this](engine::Config c) {
      return newEngine_ ? newEngine_(std::move(c)) : engine::Engine::New(std::move(c));
    };
    auto r = Runner::New(dir_, base::Logger(), o);
    ASSERT_TRUE(r) << r.error().Text();
    runner_ = *r;
    runner_->Start();
    settings_ = std::make_unique<Settings>(runner_, Desktop{});
    ASSERT_TRUE(settings_->Start());
  }
  void TearDown() override {
    settings_.reset();
    runner_.reset();
    fs::remove_all(root_);
  }

  struct Answer {
    long Status = 0;
    std::string Body;
    base::Json Json() const {
      auto j = base::ParseJson(Body);
      return j ? *j : base::Json();
    }
  };
  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {
                  {"Content-Type", "application/json"}}) {
    base::http::ClientRequest req;
    req.Method = method;
    std::string url = settings_->URL();
    req.Url = path.starts_with("/") ? url.substr(0, url.find("/s/")) + path : url + path;
    req.Headers = std::move(headers);
    req.Body = body;
    req.HasBody = method == "POST";
    auto res = base::http::Fetch(base::Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    return res ? Answer{res->Status, res->Body} : Answer{};
  }
  Answer Act(const std::string& action, const std::string& body) {
    return Send("POST", action, body);
  }

  std::string root_, dir_;
  // Opens the Runner's engines when set (set it before the action that opens one).
  std::function<base::Result<std::shared_ptr<engine::Engine>>(engine::Config)> newEngine_;
  std::shared_ptr<Runner> runner_;
  std::unique_ptr<Settings> settings_;
};

// The port of a settings URL "http://127.0.0.1:PORT/...".
uint16_t PortOfURL(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(17, url.find("/s/") - 17)));
}

TEST_F(SettingsTest, RequestsThatMustNotReachAnAction) {
  struct Case {
    std::string What, Method, Path, Body;
    std::vector<std::pair<std::string, std::string>> Headers;
    long Status;
    std::string Answer;
  } cases[] = {
      {"another host name", "GET", "api/state", "", {{"Host", "evil.example"}}, 403, "forbidden\n"},
      {"wrong token",
       "GET",
       "/s/" + std::string(32, 'x') + "/api/state",
       "",
       {},
       404,
       "404 page not found\n"},
      {"no token", "GET", "/s/", "", {}, 404, "404 page not found\n"},
      {"GET of an action", "GET", "api/room", "", {}, 405, "method\n"},
      {"a charset parameter",
       "POST",
       "api/device",
       R"({"name":"x"})",
       {{"Content-Type", "application/json; charset=utf-8"}},
       405,
       "method\n"},
      {"text/plain",
       "POST",
       "api/device",
       R"({"name":"x"})",
       {{"Content-Type", "text/plain"}},
       405,
       "method\n"},
      {"an unknown action",
       "POST",
       "api/nothing",
       "{}",
       {{"Content-Type", "application/json"}},
       404,
       "404 page not found\n"},
      {"quit as JSON action is unknown in Do",
       "POST",
       "api/state",
       "{}",
       {{"Content-Type", "application/json"}},
       404,
       "404 page not found\n"},
      {"a 17 KiB body",
       "POST",
       "api/device",
       R"({"name":")" + std::string(17 * 1024, 'x') + R"("})",
       {{"Content-Type", "application/json"}},
       413,
       "request too large\n"},
      {"a body that is not JSON",
       "POST",
       "api/device",
       "{name:",
       {{"Content-Type", "application/json"}},
       400,
       "{\"error\":\"無法讀取這個請求\"}\n"},
      {"a field of the action of the wrong type",
       "POST",
       "api/device",
       R"({"name":5})",
       {{"Content-Type", "application/json"}},
       400,
       "{\"error\":\"無法讀取這個請求\"}\n"},
      {"days that are not a whole number",
       "POST",
       "api/shares/update",
       R"({"id":"x","days":1.5})",
       {{"Content-Type", "application/json"}},
       400,
       "{\"error\":\"無法讀取這個請求\"}\n"},
  };
  auto before = base::ReadFile(dir_ + "/config.json");
  for (const auto& c : cases) {
    auto a = Send(c.Method, c.Path, c.Body, c.Headers);
    EXPECT_EQ(a.Status, c.Status) << c.What;
    EXPECT_EQ(a.Body, c.Answer) << c.What;
  }
  EXPECT_EQ(*base::ReadFile(dir_ + "/config.json"), *before) << "nothing changed";

  auto page = Send("GET", "");
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("<html"), std::string::npos);
  EXPECT_EQ(page.Body.find("__NONCE__"), std::string::npos) << "every nonce is filled in";
}

// The loopback names with any port are answered, since a tunnel (ssh -L) makes the
// browser name its own end; any other name may be one rebound to 127.0.0.1 by an
// attacker. The page's own origin is the one of the Host it asked for.
TEST_F(SettingsTest, TheLoopbackNamesAnswerWithAnyPortAndNoOtherHost) {
  const std::string port = std::to_string(PortOfURL(settings_->URL()));
  struct Case {
    std::string Host;
    std::string Origin;  // "" for none
    long Status;
  } cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "", 200},
      {"[::1]:" + port, "", 200},
      {"localhost:8080", "", 200},
      {"127.0.0.1:1", "", 200},
      {"[::1]:65535", "", 200},
      {"localhost", "", 200},
      {"localhost:8080", "http://localhost:8080", 200},
      {"[::1]:8080", "http://[::1]:8080", 200},
      {"evil.example:" + port, "", 403},
      {"evil.example", "", 403},
      {"127.0.0.2:" + port, "", 403},
      {"localhost.evil.example:" + port, "", 403},
      {"[::2]:" + port, "", 403},
      {"0.0.0.0:" + port, "", 403},
      {"localhost:", "", 403},
      {"localhost:0", "", 403},
      {"localhost:65536", "", 403},
      {"localhost:80x", "", 403},
      {"", "", 403},
      {"localhost:8080", "http://127.0.0.1:" + port, 403},
      {"localhost:8080", "http://localhost:9", 403},
      {"127.0.0.1:" + port, "http://localhost:" + port, 403},
      {"localhost:8080", "null", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"},
                                                          {"Host", c.Host}};
    if (!c.Origin.empty()) h.emplace_back("Origin", c.Origin);
    auto a = Send("POST", "api/device", R"({"name":"Tunnel"})", h);
    EXPECT_EQ(a.Status, c.Status) << "Host " << c.Host << ", Origin " << c.Origin << ": " << a.Body;
  }
  auto state = Send("GET", "api/state", "", {{"Host", "localhost:8080"}}).Json();
  EXPECT_EQ(state.value("address", std::string()), "127.0.0.1:" + port)
      << "a tab through a tunnel learns the address the proof names";
}

TEST_F(SettingsTest, RoomAndDeviceActions) {
  auto created = Act("api/room", R"({"create":true})");
  ASSERT_EQ(created.Status, 200) << created.Body;
  std::string made = created.Json()["state"]["room"];
  EXPECT_TRUE(ValidRoom(made));
  EXPECT_EQ(created.Json()["product"], "Veltrane");
  EXPECT_EQ(created.Json()["state"]["web"], "http://127.0.0.1:9/veltrane/" + made);

  // Typed in upper case, with a dash, blanks inside and around.
  std::string code = NewRoomCode();
  std::string typed = " ";
  for (size_t i = 0; i < code.size(); i++) {
    if (i == 4) typed += "-";
    if (i == 8) typed += " ";
    typed += static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
  }
  typed += " ";
  auto joined = Act("api/room", R"({"room":")" + typed + R"("})");
  ASSERT_EQ(joined.Status, 200) << joined.Body;
  EXPECT_EQ(joined.Json()["state"]["room"], code);
  EXPECT_TRUE(joined.Json()["state"]["running"]);

  std::string wrong = code;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  auto refused = Act("api/room", R"({"room":")" + wrong + R"("})");
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Json()["error"], "房間代碼不正確，請確認每個字元都輸入正確");
  EXPECT_EQ(runner_->Current().Room, code) << "a refused code changes nothing";

  auto left = Act("api/leave", "{}");
  ASSERT_EQ(left.Status, 200);
  EXPECT_EQ(left.Json()["state"]["room"], "");
  EXPECT_FALSE(left.Json()["state"]["running"]);
  EXPECT_FALSE(left.Json()["state"].contains("web"));

  std::string cjk;
  for (int i = 0; i < 32; i++) cjk += "電";
  struct Case {
    std::string Name;
    long Status;
  } names[] = {{std::string(33, 'n'), 400}, {"   ", 400}, {cjk, 200}, {"  Office Mac ", 200}};
  for (const auto& c : names) {
    auto a = Act("api/device", base::Json{{"name", c.Name}}.dump());
    EXPECT_EQ(a.Status, c.Status) << c.Name;
    if (c.Status == 400) {
      EXPECT_EQ(a.Json()["error"], "裝置名稱是 1–32 個字");
    }
  }
  EXPECT_EQ(runner_->Current().DeviceName, "Office Mac");
}

TEST_F(SettingsTest, UpdateCheckAnswersThroughItsHook) {
  auto off = Act("api/update/check", "{}");
  EXPECT_EQ(off.Status, 400);
  EXPECT_EQ(off.Json()["error"], "這個版本不會自動更新");
  std::vector<base::Result<std::string>> outcomes = {
      std::string("已是最新版本（0.7.1）"), base::Fail("檢查更新失敗：the download answered 404")};
  size_t next = 0;
  settings_->CheckUpdate = [&] { return outcomes[next++]; };
  auto current = Act("api/update/check", "{}");
  ASSERT_EQ(current.Status, 200) << current.Body;
  EXPECT_EQ(current.Json()["warning"], "已是最新版本（0.7.1）");
  EXPECT_TRUE(current.Json().contains("state"));
  auto failed = Act("api/update/check", "{}");
  EXPECT_EQ(failed.Status, 400);
  EXPECT_EQ(failed.Json()["error"], "檢查更新失敗：the download answered 404");
  EXPECT_EQ(next, 2u);
}

TEST_F(SettingsTest, FolderActions) {
  std::string docs = root_ + "/home/Documents";
  fs::create_directories(docs);
  auto added = Act("api/folders/add", base::Json{{"paths", {docs + "/"}}}.dump());
  ASSERT_EQ(added.Status, 200) << added.Body;
  auto folders = added.Json()["state"]["folders"];
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], docs);
  EXPECT_EQ(folders[0]["name"], "Documents");

  struct Case {
    std::string Path, Error;
  } refused[] = {
      {docs + "/inner", "找不到這個資料夾"},
      {"/", "不能同步整個磁碟，請選一個資料夾"},
      {root_ + "/home", "系統資料夾不能同步"},
      {dir_, "這是 App 自己的資料夾，不能同步"},
  };
  for (const auto& c : refused) {
    auto a = Act("api/folders/add", base::Json{{"paths", {c.Path}}}.dump());
    EXPECT_EQ(a.Status, 400) << c.Path;
    EXPECT_EQ(a.Json()["error"], c.Error) << c.Path;
  }
  fs::create_directories(docs + "/inner");
  auto inner = Act("api/folders/add", base::Json{{"paths", {docs + "/inner"}}}.dump());
  EXPECT_EQ(inner.Status, 400);
  EXPECT_NE(std::string(inner.Json()["error"]).find("重疊"), std::string::npos);

  // Without a chooser the page is told so, and falls back to typed paths.
  auto nochooser = Act("api/folders/add", "{}");
  EXPECT_EQ(nochooser.Status, 400);
  EXPECT_NE(std::string(nochooser.Json()["error"]).find("無法選擇"), std::string::npos);

  auto twoPlaces = Act("api/accept-root", base::Json{{"paths", {docs, root_}}}.dump());
  EXPECT_EQ(twoPlaces.Status, 400);
  EXPECT_EQ(twoPlaces.Json()["error"], "請選一個資料夾");

  std::string id = folders[0]["id"];
  auto removed = Act("api/folders/remove", base::Json{{"id", id}}.dump());
  ASSERT_EQ(removed.Status, 200);
  EXPECT_TRUE(removed.Json()["state"]["folders"].is_null());
  EXPECT_TRUE(fs::exists(docs)) << "the folder's files stay";
}

// A pause of a folder and of the whole program is saved, shown and handed to the
// running engine without opening another one; resuming takes the keys out again.
TEST_F(SettingsTest, PauseAndResumeReachTheRunningEngineAndConfigJson) {
  std::atomic<int> opened{0};
  newEngine_ = [&](engine::Config c) {
    opened++;
    return engine::Engine::New(std::move(c));
  };
  std::string docs = root_ + "/home/Documents";
  fs::create_directories(docs);
  ASSERT_EQ(Act("api/room", R"({"create":true})").Status, 200);
  auto added = Act("api/folders/add", base::Json{{"paths", {docs}}}.dump());
  ASSERT_EQ(added.Status, 200) << added.Body;
  std::string id = added.Json()["state"]["folders"][0]["id"];
  const int engines = opened.load();
  auto keys = [&] {
    auto j = base::ParseJson(*base::ReadFile(dir_ + "/config.json"));
    return std::pair{j->value("paused", false), (*j)["folders"][0].value("paused", false)};
  };

  struct Step {
    std::string Body;
    bool Program, Folder;  // paused afterwards
  } steps[] = {
      {base::Json{{"id", id}, {"paused", true}}.dump(), false, true},
      {R"({"paused":true})", true, true},
      {base::Json{{"id", id}, {"paused", false}}.dump(), true, false},
      {R"({"paused":false})", false, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.Body);
    auto a = Act("api/pause", st.Body);
    ASSERT_EQ(a.Status, 200) << a.Body;
    auto state = a.Json()["state"];
    EXPECT_EQ(state.value("paused", false), st.Program);
    EXPECT_EQ(state["folders"][0].value("paused", false), st.Folder);
    EXPECT_EQ(state["sync"].value("paused", false), st.Program);
    EXPECT_EQ(state["sync"]["folders"][0].value("paused", false), st.Program || st.Folder);
    EXPECT_EQ(keys(), std::pair(st.Program, st.Folder));
  }
  EXPECT_EQ(opened.load(), engines) << "a pause restarts no engine";
  auto unknown = Act("api/pause", R"({"id":"nope","paused":true})");
  EXPECT_NE(unknown.Status, 200);
  EXPECT_EQ(unknown.Json()["error"], "找不到這個資料夾");
}

TEST_F(SettingsTest, AStoppedFolderAddedAgainKeepsItsIDAndAGoneOneIsMarked) {
  std::string photos = root_ + "/home/Photos";
  fs::create_directories(photos);
  auto add = [&] {
    auto a = Act("api/folders/add", base::Json{{"paths", {photos}}}.dump());
    EXPECT_EQ(a.Status, 200) << a.Body;
    auto folders = a.Json()["state"]["folders"];
    return folders.is_array() && folders.size() == 1 ? folders[0] : base::Json();
  };
  auto first = add();
  ASSERT_TRUE(first.is_object());
  EXPECT_FALSE(first.contains("missing"));
  std::string id = first["id"];
  ASSERT_EQ(Act("api/folders/remove", base::Json{{"id", id}}.dump()).Status, 200);
  ASSERT_EQ(runner_->Current().Stopped.size(), 1u);
  EXPECT_EQ(runner_->Current().Stopped[0].ID, id);
  EXPECT_EQ(add()["id"], id);
  EXPECT_TRUE(runner_->Current().Stopped.empty());

  fs::remove_all(photos);
  auto gone = Send("GET", "api/state").Json()["state"]["folders"];
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["missing"], true);
}

TEST_F(SettingsTest, FoldersAddedBeforeARoomGoIntoTheFirstRoom) {
  std::string docs = root_ + "/home/Documents";
  fs::create_directories(docs);
  ASSERT_EQ(Act("api/folders/add", base::Json{{"paths", {docs}}}.dump()).Status, 200);
  auto created = Act("api/room", base::Json{{"create", true}}.dump());
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto folders = created.Json()["state"]["folders"];
  ASSERT_TRUE(folders.is_array()) << created.Body;
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], docs);
  EXPECT_TRUE(runner_->Current().RoomFolders.empty());
}

TEST_F(SettingsTest, ReceivedFoldersMoveWhileChangesWait) {
  const std::string oldPlace = runner_->Current().AcceptRoot;
  const std::string shared = oldPlace + "/Shared";
  fs::create_directories(shared);
  std::ofstream(shared + "/a.txt") << "received";
  ASSERT_TRUE(runner_->Change([&](Config& c) {
    c.Folders.push_back(FolderConfig{"r1", "Shared", shared, {}, "", ""});
    return base::Ok();
  }));

  // The move tells the desktop to forget each folder before it moves it: holding
  // that call keeps the move running for as long as the test needs.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  Desktop d;
  d.Forget = [go](const FolderConfig&) { go.wait(); };
  settings_ = std::make_unique<Settings>(runner_, d);
  ASSERT_TRUE(settings_->Start());

  const std::string place = root_ + "/home/Elsewhere";
  auto moving = Act("api/accept-root", base::Json{{"paths", {place}}, {"move", true}}.dump());
  ASSERT_EQ(moving.Status, 200) << moving.Body;
  EXPECT_TRUE(moving.Json()["state"]["moving"]["active"]);
  EXPECT_EQ(moving.Json()["state"]["moving"]["total"], 1);
  for (const auto& [action, body] : std::vector<std::pair<std::string, std::string>>{
           {"api/device", R"({"name":"x"})"},
           {"api/room", R"({"create":true})"},
           {"api/accept-root", base::Json{{"paths", {place}}}.dump()}}) {
    auto a = Act(action, body);
    EXPECT_EQ(a.Status, 400) << action;
    EXPECT_EQ(a.Json()["error"], std::string(kMovingMessage)) << action;
  }
  release.set_value();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; i++) {
      auto m = runner_->Report().Moving;
      if (m && !m->Active) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }());
  auto m = *runner_->Report().Moving;
  EXPECT_EQ(m.Done, 1);
  EXPECT_EQ(m.Error, "");
  auto cfg = LoadConfig(dir_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->AcceptRoot, place);
  ASSERT_EQ(cfg->Folders.size(), 1u);
  EXPECT_EQ(cfg->Folders[0].Path, place + "/Shared");
  EXPECT_EQ(*base::ReadFile(place + "/Shared/a.txt"), "received");
  EXPECT_FALSE(fs::exists(shared));
}

TEST_F(SettingsTest, ThePageAnswersWhileTheNewEngineOpens) {
  // An engine opens its folders' indexes when it is made: the room's new engine is
  // held there until the test lets it go.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> hold = true;
  newEngine_ = [&, go](engine::Config c) {
    if (hold.exchange(false)) {
      entered.set_value();
      go.wait();
    }
    return engine::Engine::New(std::move(c));
  };
  auto joining =
      std::async(std::launch::async, [&] { return Act("api/room", R"({"create":true})"); });
  if (entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the new engine was never opened";
  }
  auto asked = std::async(std::launch::async, [&] { return Send("GET", "api/state"); });
  bool answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "the page waited for the engine to open";
  auto state = asked.get();
  ASSERT_EQ(state.Status, 200) << state.Body;
  std::string room = state.Json()["state"]["room"];
  EXPECT_TRUE(ValidRoom(room)) << "the change is in while its engine opens";
  // An engine that opens counts as running: the page says its folders get ready.
  EXPECT_TRUE(state.Json()["state"]["running"]);
  EXPECT_EQ(LoadConfig(dir_)->Room, room) << "and saved before";

  auto joined = joining.get();
  ASSERT_EQ(joined.Status, 200) << joined.Body;
  EXPECT_EQ(joined.Json()["state"]["room"], room);
  EXPECT_TRUE(joined.Json()["state"]["running"]);
}

TEST_F(SettingsTest, ShareLinkActionsAndLimits) {
  std::string docs = root_ + "/home/Documents";
  fs::create_directories(docs + "/.trelm-sync-trash");
  for (const char* f : {"a.txt", "b.txt", "c.txt", ".trelm-sync-trash/old.txt"}) {
    std::ofstream(docs + "/" + f) << f;
  }
  auto shares = [&] { return Send("GET", "api/state").Json()["state"]["shares"]; };
  EXPECT_TRUE(shares().is_array() && shares().empty()) << "an empty list, not null";
  EXPECT_EQ(
      Act("api/shares/create", base::Json{{"paths", {docs + "/a.txt"}}}.dump()).Json()["error"],
      "先新增一個同步資料夾，再分享其中的檔案");
  ASSERT_EQ(Act("api/folders/add", base::Json{{"paths", {docs}}}.dump()).Status, 200);
  auto create = [&](std::vector<std::string> paths) {
    for (auto& p : paths) p = docs + "/" + p;
    return Act("api/shares/create", base::Json{{"paths", paths}}.dump());
  };

  // Names from one and from three files; new links go first.
  ASSERT_EQ(create({"a.txt"}).Status, 200);
  ASSERT_EQ(create({"b.txt", "c.txt", "a.txt"}).Status, 200);
  auto list = shares();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "b.txt 等 3 個檔案");
  EXPECT_EQ(list[1]["name"], "a.txt");
  std::string id = list[1]["id"];
  EXPECT_TRUE(ValidRoom(id));
  EXPECT_EQ(list[1]["link"], "http://127.0.0.1:9/veltrane/s/" + id);
  EXPECT_EQ(list[1]["access"], "read");
  EXPECT_EQ(list[1]["expired"], false);
  EXPECT_EQ(list[1]["visitors"], 0);
  EXPECT_FALSE(list[1].contains("missing"));
  EXPECT_FALSE(list[1].contains("expires"));

  // Paths the folders do not take: the trash counts as outside; one good path and
  // one outside make the link and answer with the note.
  struct Refused {
    std::vector<std::string> Paths;
    std::string Error;
    size_t LinksAfter;
  } refused[] = {
      {{".trelm-sync-trash/old.txt"}, "只能分享同步資料夾裡的檔案", 2},
      {{"../elsewhere.txt"}, "只能分享同步資料夾裡的檔案", 2},
      {{"a.txt", "../elsewhere.txt"}, "有 1 個檔案不在同步資料夾裡，沒有加入", 3},
  };
  for (const auto& c : refused) {
    auto a = create(c.Paths);
    EXPECT_EQ(a.Status, 400) << c.Paths[0];
    EXPECT_EQ(a.Json()["error"], c.Error) << c.Paths[0];
    EXPECT_EQ(shares().size(), c.LinksAfter) << c.Paths[0];
  }

  // Updates: checked in the order name, access, days; an error changes nothing.
  auto update = [&](base::Json body) {
    body["id"] = id;
    return Act("api/shares/update", body.dump());
  };
  struct Update {
    base::Json Body;
    std::string Error;  // empty: accepted
  } updates[] = {
      {{{"days", 365}}, ""},
      {{{"days", 366}}, "到期天數是 1–365 天"},
      {{{"days", -2}}, "到期天數是 1–365 天"},
      {{{"name", std::string(61, 'n')}, {"days", 0}}, "名稱最多 60 個字"},
      {{{"access", "write"}, {"days", 0}}, "權限只能是唯讀或可修改"},
      {{{"name", "  合約 "}, {"access", "edit"}, {"days", -1}}, ""},
      {{{"name", std::string(60, 'n')}}, ""},  // no days: the expiry is kept
  };
  for (const auto& u : updates) {
    auto a = update(u.Body);
    EXPECT_EQ(a.Status, u.Error.empty() ? 200 : 400) << u.Body.dump() << " " << a.Body;
    if (!u.Error.empty()) {
      EXPECT_EQ(a.Json()["error"], u.Error) << u.Body.dump();
    }
  }
  auto link = shares()[2];
  EXPECT_EQ(link["name"], std::string(60, 'n'));
  EXPECT_EQ(link["access"], "edit");
  int64_t expires = link["expires"];
  EXPECT_NEAR(static_cast<double>(expires - base::NowMillis()), 365.0 * 86400000, 600000.0);
  EXPECT_EQ(update({{"days", 0}}).Status, 200);
  EXPECT_FALSE(shares()[2].contains("expires"));
  EXPECT_EQ(Act("api/shares/update", R"({"id":"nosuchlink","days":1})").Json()["error"],
            "找不到這個分享連結");

  // 200 files are taken, one more is refused and leaves the link as it was.
  std::vector<std::string> many;
  for (int i = 0; i < 200; i++) many.push_back("f" + std::to_string(i));
  ASSERT_EQ(create(many).Status, 200);
  std::string big = shares()[0]["id"];
  auto more = Act("api/shares/add", base::Json{{"id", big}, {"paths", {docs + "/a.txt"}}}.dump());
  EXPECT_EQ(more.Json()["error"], "一個分享連結最多 200 個檔案");
  EXPECT_EQ(shares()[0]["files"].size(), 200u);
  EXPECT_EQ(shares()[0]["missing"].size(), 200u) << "the files do not exist";

  // Removing a file, then the link; its state directory goes with the next change.
  auto three = shares()[2];
  ASSERT_EQ(three["files"].size(), 3u);
  EXPECT_EQ(Act("api/shares/remove-file", base::Json{{"id", three["id"]},
                                                     {"folderId", three["files"][0]["folderId"]},
                                                     {"path", "b.txt"}}
                                              .dump())
                .Status,
            200);
  EXPECT_EQ(shares()[2]["files"].size(), 2u);
  auto appears = [](const std::string& p) {
    for (int i = 0; i < 200 && !fs::is_directory(p); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fs::is_directory(p);
  };
  EXPECT_TRUE(appears(dir_ + "/shares/" + id)) << "a running link keeps its index there";
  ASSERT_EQ(Act("api/shares/remove", base::Json{{"id", id}}.dump()).Status, 200);
  EXPECT_FALSE(fs::exists(dir_ + "/shares/" + id));
  EXPECT_EQ(Act("api/shares/remove", base::Json{{"id", id}}.dump()).Status, 200);

  // The 51st link is refused.
  ASSERT_TRUE(runner_->ChangeShares([](Config& c) {
    while (c.Shares.size() < 50) {
      c.Shares.push_back(Share{NewShareCode(), "x", "read", {}, 1, 0});
    }
    return base::Ok();
  }));
  EXPECT_EQ(create({"a.txt"}).Json()["error"], "最多 50 個分享連結，請先停止不用的");

  // An expired link keeps its record and state; a removed folder makes its files
  // missing.
  std::string old = shares()[2]["id"];
  ASSERT_TRUE(appears(dir_ + "/shares/" + old));
  ASSERT_TRUE(runner_->ChangeShares([&](Config& c) {
    c.Shares.erase(c.Shares.begin() + 3, c.Shares.end());
    c.Shares[2].Expires = base::NowMillis() - 1;
    return base::Ok();
  }));
  EXPECT_EQ(shares()[2]["expired"], true);
  EXPECT_TRUE(fs::is_directory(dir_ + "/shares/" + old));
  std::string folder = Send("GET", "api/state").Json()["state"]["folders"][0]["id"];
  ASSERT_EQ(Act("api/folders/remove", base::Json{{"id", folder}}.dump()).Status, 200);
  for (const auto& s : shares()) EXPECT_EQ(s["missing"].size(), s["files"].size());
}

// Raw connections to the settings port.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(const Settings& s) {
  std::string url = s.URL();
  return static_cast<uint16_t>(std::stoi(url.substr(17, url.find("/s/") - 17)));
}

// A request as the browser sends it, handed to the server's handler directly, so that
// the answer's headers can be read.
base::http::Response Browse(Settings& s, const std::string& target,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            boost::beast::http::verb method = boost::beast::http::verb::get) {
  base::http::Request req;
  req.Msg.method(method);
  req.Msg.target(target);
  std::string url = s.URL();
  req.Msg.set("Host", url.substr(7, url.find("/s/") - 7));
  for (const auto& [k, v] : headers) req.Msg.set(k, v);
  return s.Handle(req);
}

// Every value of a header of an answer, in order.
std::vector<std::string> HeadersOf(const base::http::Response& r, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

std::string HeaderOf(const base::http::Response& r, const std::string& name) {
  auto all = HeadersOf(r, name);
  return all.empty() ? "" : all.front();
}

// The path of a one-time address, checked to hold neither lasting secret.
std::string OpenPath(Settings& s) {
  std::string url = s.OpenURL(), page = s.URL();
  std::string origin = page.substr(0, page.find("/s/"));
  std::string token = page.substr(page.find("/s/") + 3, 32);
  EXPECT_TRUE(url.starts_with(origin + "/open/")) << url;
  EXPECT_EQ(url.find(token), std::string::npos) << url;
  return url.substr(origin.size());
}

// The cookie "name=value" that an answer sets first, "" when it sets none.
std::string CookieFrom(const base::http::Response& r) {
  std::string c = HeaderOf(r, "Set-Cookie");
  return c.substr(0, c.find(';'));
}

// The bootstrap cookie of a fresh one-time address, as the browser sends it back.
std::string BootCookie(Settings& s) {
  auto r = Browse(s, OpenPath(s));
  EXPECT_EQ(r.Status, 303u);
  return CookieFrom(r);
}

// The page's trade of a bootstrap cookie at api/session.
base::http::Response Trade(Settings& s, const std::string& cookie,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  return Browse(s, "/api/session", std::move(headers), boost::beast::http::verb::post);
}

// The session secret a page gets through a one-time address.
std::string SessionOf(Settings& s) {
  auto r = Trade(s, BootCookie(s));
  EXPECT_EQ(r.Status, 200u) << r.Body;
  auto j = base::ParseJson(r.Body);
  return j && j->is_object() ? j->value("session", std::string()) : "";
}

TEST_F(SettingsTest, AOneTimeAddressLetsTheBrowserInOnceBeforeItExpires) {
  int64_t now = 1'000'000;
  settings_->Now = [&] { return now; };
  struct Case {
    std::string What;
    int64_t UsedAfter;  // ms after the address was made
    bool Twice;         // the same address is used a second time
    unsigned Want;
  } cases[] = {
      {"fresh", 0, false, 303},
      {"used again", 0, true, 404},
      {"just before its end", Settings::kCodeLife - 1, false, 303},
      {"at its end", Settings::kCodeLife, false, 404},
  };
  for (const auto& c : cases) {
    std::string path = OpenPath(*settings_);
    if (c.Twice) Browse(*settings_, path);
    now += c.UsedAfter;
    auto r = Browse(*settings_, path);
    EXPECT_EQ(r.Status, c.Want) << c.What;
    if (c.Want == 303) {
      EXPECT_EQ(HeaderOf(r, "Location"), "/") << c.What;
      std::string cookie = HeaderOf(r, "Set-Cookie");
      EXPECT_TRUE(cookie.starts_with(settings_->CookieName() + "=")) << cookie;
      // Only the trade receives it, and only for seconds.
      for (auto attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/api/session", "; Max-Age=30"}) {
        EXPECT_NE(cookie.find(attr), std::string::npos) << c.What << ": " << cookie;
      }
    } else {
      EXPECT_EQ(HeaderOf(r, "Set-Cookie"), "") << c.What;
    }
  }
  EXPECT_EQ(Browse(*settings_, "/open/" + std::string(32, 'x')).Status, 404u) << "unknown code";
}

TEST_F(SettingsTest, TheBootstrapCookieBuysTheSessionOnceAndIsCleared) {
  int64_t now = 1'000'000;
  settings_->Now = [&] { return now; };
  std::string url = settings_->URL();
  const std::string origin = url.substr(0, url.find("/s/"));
  const std::string name = settings_->CookieName();
  struct Case {
    std::string What;
    int64_t TradedAfter;  // ms after the one-time address was used
    bool Twice;           // the same cookie is traded a second time
    // The Cookie header from the bootstrap cookie "name=value" (the identity: as set).
    std::function<std::string(const std::string&)> Cookie;
    std::string Origin;  // the Origin header, "" for none
    unsigned Want;
  } cases[] = {
      {"fresh", 0, false, {}, origin, 200},
      {"without an Origin", 0, false, {}, "", 200},
      {"among other cookies", 0, false, [](const std::string& c) { return "a=b; " + c + "; c=d"; },
       origin, 200},
      {"traded again", 0, true, {}, origin, 404},
      {"just before its end", Settings::kBootLife - 1, false, {}, origin, 200},
      {"at its end", Settings::kBootLife, false, {}, origin, 404},
      {"no cookie", 0, false, [](const std::string&) { return std::string(); }, origin, 404},
      {"a wrong value", 0, false, [&](const std::string& c) { return c + "x"; }, origin, 404},
      {"the value under another port's name", 0, false,
       [&](const std::string& c) { return "veltrane_1" + c.substr(name.size()); }, origin, 404},
      {"from a page of another port", 0, false, {}, "http://127.0.0.1:9", 403},
  };
  for (const auto& c : cases) {
    std::string boot = BootCookie(*settings_);
    std::string sent = c.Cookie ? c.Cookie(boot) : boot;
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.Origin.empty()) h.emplace_back("Origin", c.Origin);
    if (c.Twice) Trade(*settings_, sent, h);
    now += c.TradedAfter;
    auto r = Trade(*settings_, sent, h);
    EXPECT_EQ(r.Status, c.Want) << c.What << ": " << r.Body;
    auto j = base::ParseJson(r.Body);
    std::string session = j && j->is_object() ? j->value("session", std::string()) : "";
    EXPECT_EQ(session.size() >= 32, c.Want == 200) << c.What << ": " << r.Body;
    EXPECT_EQ(session.find(boot.substr(name.size() + 1)), std::string::npos) << c.What;
    if (c.Want == 403) continue;
    // Traded or refused, the browser is told to forget the bootstrap cookie (one
    // Set-Cookie: the server sends one header of a name).
    auto set = HeadersOf(r, "Set-Cookie");
    ASSERT_EQ(set.size(), 1u) << c.What;
    EXPECT_TRUE(set[0].starts_with(name + "=;")) << c.What << ": " << set[0];
    for (auto attr : {"; Path=/api/session;", "; Max-Age=0"}) {
      EXPECT_NE(set[0].find(attr), std::string::npos) << c.What << ": " << set[0];
    }
  }
  EXPECT_EQ(Browse(*settings_, "/api/session", {{"Cookie", BootCookie(*settings_)}}).Status, 404u)
      << "a GET is not a trade";
}

TEST_F(SettingsTest, TheSessionHeaderOpensTheActionsAndNoCookieDoes) {
  const std::string boot = BootCookie(*settings_);
  auto traded = Trade(*settings_, boot);
  ASSERT_EQ(traded.Status, 200u);
  const std::string session = base::ParseJson(traded.Body)->value("session", std::string());
  ASSERT_GE(session.size(), 32u);
  EXPECT_EQ(SessionOf(*settings_), session) << "every tab gets the same session";
  std::string url = settings_->URL();
  const std::string origin = url.substr(0, url.find("/s/"));
  const std::string header(Settings::kSessionHeader);
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  const HeaderList json = {{"Content-Type", "application/json"}};
  auto with = [&](HeaderList h, const std::string& value) {
    h.emplace_back(header, value);
    return h;
  };
  const HeaderList preflight = {
      {"Access-Control-Request-Method", "POST"},
      {"Access-Control-Request-Headers", "content-type,x-veltrane-session"}};
  auto from = [](HeaderList h, const std::string& o) {
    h.emplace_back("Origin", o);
    return h;
  };
  struct Case {
    std::string What, Method, Path, Body;
    HeaderList Headers;
    long Status;
  } cases[] = {
      {"the page, with nothing", "GET", "/", "", {}, 200},
      {"the state", "GET", "/api/state", "", with({}, session), 200},
      {"an action from the page", "POST", "/api/device", R"({"name":"Tab"})",
       with(from(json, origin), session), 200},
      {"no session, the state", "GET", "/api/state", "", {}, 404},
      {"no session, an action", "POST", "/api/device", R"({"name":"Evil"})", from(json, origin),
       404},
      {"a wrong value", "GET", "/api/state", "", with({}, "x" + session), 404},
      {"the session as a cookie",
       "GET",
       "/api/state",
       "",
       {{"Cookie", settings_->CookieName() + "=" + session}},
       404},
      {"the spent bootstrap cookie", "GET", "/api/state", "", {{"Cookie", boot}}, 404},
      {"a page of another port", "POST", "/api/device", R"({"name":"Evil"})",
       with(from(json, "http://127.0.0.1:9"), session), 403},
      {"a one-time address from the page", "POST", "/api/open", "{}", with(json, session), 404},
      {"a preflight from another port", "OPTIONS", "/api/device", "",
       from(preflight, "http://127.0.0.1:9"), 403},
      {"a preflight of the page's own origin", "OPTIONS", "/api/device", "",
       from(preflight, origin), 404},
  };
  for (const auto& c : cases) {
    auto a = Send(c.Method, c.Path, c.Body, c.Headers);
    EXPECT_EQ(a.Status, c.Status) << c.What << ": " << a.Body;
  }
  EXPECT_EQ(runner_->Current().DeviceName, "Tab");
  // No preflight is granted: no answer allows another origin or the header.
  for (const auto& o : {std::string("http://127.0.0.1:9"), origin}) {
    auto r =
        Browse(*settings_, "/api/device", from(preflight, o), boost::beast::http::verb::options);
    for (const auto& [k, v] : r.Headers) EXPECT_FALSE(k.starts_with("Access-Control-")) << k;
  }
  // The page that anyone may load holds neither secret nor any state.
  auto page = Send("GET", "/", "", {});
  auto state = Send("GET", "api/state").Json();
  for (const std::string& secret :
       {session, std::string(state["pageKey"]), url.substr(url.find("/s/") + 3, 32)}) {
    EXPECT_EQ(page.Body.find(secret), std::string::npos);
  }
  EXPECT_EQ(page.Body.find(std::string(state["deviceName"])), std::string::npos);
  // The front's way: with the token it gets a one-time address.
  auto opened = Act("api/open", "{}");
  ASSERT_EQ(opened.Status, 200);
  std::string once = opened.Json()["url"];
  EXPECT_TRUE(once.starts_with(origin + "/open/")) << once;
  EXPECT_EQ(Browse(*settings_, once.substr(origin.size())).Status, 303u);
}

std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  std::string out;
  char b[3];
  for (unsigned int i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    out += b;
  }
  return out;
}

// Without session or token, the program proves to a tab that it is the one the tab knew
// on this port: the page key (from the state) over this address and the tab's nonce.
TEST_F(SettingsTest, HelloProvesThePageKeyForThisAddressOnly) {
  const std::string key = Send("GET", "api/state").Json().value("pageKey", std::string());
  ASSERT_GE(key.size(), 32u);
  std::string url = settings_->URL();
  const std::string host = url.substr(7, url.find("/s/") - 7);
  struct Case {
    std::string What, Query;
    long Status;
    std::string Body;
    std::string Host = "";  // the Host header when not the server's own address
  } cases[] = {
      {"a nonce", "n=Zq9-x_3", 200, HmacHex(key, host + " Zq9-x_3")},
      {"another nonce", "n=" + std::string(64, 'a'), 200,
       HmacHex(key, host + " " + std::string(64, 'a'))},
      {"no nonce", "", 400, "bad nonce\n"},
      {"an empty nonce", "n=", 400, "bad nonce\n"},
      {"a nonce too long", "n=" + std::string(65, 'a'), 400, "bad nonce\n"},
      {"a nonce with a blank", "n=a%20b", 400, "bad nonce\n"},
      // Through a tunnel, and from a program on the last run's port that asks with that
      // port's Host: the proof names this program's address all the same.
      {"through a tunnel", "n=Tunnel1", 200, HmacHex(key, host + " Tunnel1"), "localhost:8080"},
      {"with another port's Host", "n=Relay1", 200, HmacHex(key, host + " Relay1"), "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.Host.empty()) h.emplace_back("Host", c.Host);
    auto a = Send("GET", "/hello" + (c.Query.empty() ? "" : "?" + c.Query), "", h);
    EXPECT_EQ(a.Status, c.Status) << c.What;
    EXPECT_EQ(a.Body, c.Body) << c.What;
  }
  EXPECT_NE(HmacHex(key, "127.0.0.1:1 Zq9-x_3"), cases[0].Body) << "another port, another proof";
}

TEST_F(SettingsTest, TheNextRunKeepsThePortAndTheSession) {
  const std::string session = SessionOf(*settings_);
  const std::string first = settings_->URL();
  const std::string key = Send("GET", "api/state").Json()["pageKey"];
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/settings-page.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const uint16_t port = static_cast<uint16_t>(std::stoi(first.substr(17, first.find("/s/") - 17)));

  struct Case {
    std::string What;
    bool Taken;  // another program holds the port meanwhile
  } cases[] = {{"the port is free", false}, {"the port is taken", true}};
  for (const auto& c : cases) {
    settings_.reset();
    int holder = -1;
    if (c.Taken) {
      holder = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.What;
      ASSERT_EQ(::listen(holder, 1), 0);
    }
    settings_ = std::make_unique<Settings>(runner_, Desktop{});
    ASSERT_TRUE(settings_->Start()) << c.What;
    std::string again = settings_->URL();
    EXPECT_EQ(again.starts_with(first.substr(0, first.find("/s/") + 1)), !c.Taken) << again;
    EXPECT_NE(again, first) << "a new token for each run";
    if (!c.Taken) {
      // An open tab goes on with the session it has, and the key it knows.
      auto state =
          Send("GET", "/api/state", "", {{std::string(Settings::kSessionHeader), session}});
      EXPECT_EQ(state.Status, 200) << c.What;
      EXPECT_EQ(state.Json()["pageKey"], key) << c.What;
    }
    if (holder >= 0) ::close(holder);
  }
}

// An older version kept the value of its lasting cookie, which other servers on this
// address may have seen: the port and the page key are taken from its file, that value
// opens nothing.
TEST_F(SettingsTest, AnOlderRunsCookieValueOpensNothing) {
  const uint16_t port = PortOf(*settings_);
  settings_.reset();
  const std::string old(32, 's'), key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ + "/settings-page.json",
      base::Json{{"port", port}, {"session", old}, {"key", key}}.dump(), 0600));
  settings_ = std::make_unique<Settings>(runner_, Desktop{});
  ASSERT_TRUE(settings_->Start());
  EXPECT_EQ(PortOf(*settings_), port);
  EXPECT_EQ(Send("GET", "api/state").Json()["pageKey"], key);
  const std::string header(Settings::kSessionHeader);
  EXPECT_EQ(Send("GET", "/api/state", "", {{header, old}}).Status, 404);
  const std::string session = SessionOf(*settings_);
  EXPECT_NE(session, old);
  EXPECT_EQ(Send("GET", "/api/state", "", {{header, session}}).Status, 200);
}

TEST_F(SettingsTest, HalfSentRequestsDoNotLockThePageOut) {
  std::vector<int> held;
  for (int i = 0; i < 100; i++) {
    int fd = Dial(PortOf(*settings_));
    ASSERT_GE(fd, 0);
    std::string half = "GET /s/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    held.push_back(fd);
  }
  auto a = Send("GET", "api/state");
  EXPECT_EQ(a.Status, 200) << "served beside 100 half-sent requests";
  EXPECT_TRUE(a.Json().contains("state"));
  for (int fd : held) ::close(fd);
}

TEST_F(SettingsTest, ARequestHeadSentByteByByteLosesItsPlace) {
  int fd = Dial(PortOf(*settings_));
  ASSERT_GE(fd, 0);
  const std::string head = "GET /s/ HTTP/1.1\r\nX-Trickle: " + std::string(200, 'a');
  // One byte every quarter second: never a whole head. The server gives up on it
  // well before the 12 s this keeps trickling (the whole-request limit is 20 s).
  bool closed = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() < until; i++) {
    if (::send(fd, &head[i % head.size()], 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) {
      char c;
      closed = ::recv(fd, &c, 1, 0) <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "a trickle kept its place for 12 s";
}

}  // namespace
}  // namespace veltrane::app
