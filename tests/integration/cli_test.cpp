// The command line (veltrane status, url, room, folder, share, name) against real
// background programs: each command once, a refusal of each, the exit statuses, and
// --help and --version.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "computer.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

struct Ran {
  int Code = -1;
  std::string Out, Err;
};

// Runs "veltrane ARGS" as the user of c in a terminal would, with more variables
// in its environment.
Ran Cli(Computer& c, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& more = {}) {
  std::string out = c.Root + "/cli.out", err = c.Root + "/cli.err";
  fs::remove(out);
  fs::remove(err);
  auto env = c.Env;
  for (const auto& [k, v] : more) env[k] = v;
  auto child =
      std::make_unique<testing::Child>(testing::BuildDir() + "/veltrane", args, env, out, err);
  auto code = child->Wait(150s);
  Ran r;
  r.Code = code ? *code : -1;
  r.Out = base::ReadFile(out).value_or("");
  r.Err = base::ReadFile(err).value_or("");
  return r;
}

std::string Show(const std::vector<std::string>& args, const Ran& r) {
  std::string a;
  for (const auto& x : args) a += " " + x;
  return "veltrane" + a + " -> " + std::to_string(r.Code) + "\nstdout: " + r.Out +
         "\nstderr: " + r.Err;
}

using CliTest = WithOrigin;

TEST_F(CliTest, TheCommandsActAsThePageDoesAndRefuseWithItsWords) {
  Computer a(base_, "alpha", origin_->Url()), b(base_, "beta", origin_->Url());

  // Nothing runs yet.
  auto none = Cli(a, {"status"});
  EXPECT_EQ(none.Code, 1) << Show({"status"}, none);
  EXPECT_EQ(none.Out, "");
  EXPECT_NE(none.Err.find("Veltrane 沒有在執行"), std::string::npos) << none.Err;

  // Help and version need no program.
  auto help = Cli(a, {"--help"});
  EXPECT_EQ(help.Code, 0);
  EXPECT_EQ(help.Err, "");
  for (const char* word : {"status [--json]",
                           "url",
                           "room create",
                           "room join CODE",
                           "room leave",
                           "folder add PATH",
                           "folder remove ID",
                           "folder list",
                           "share create PATH...",
                           "share list",
                           "share remove ID",
                           "name NAME",
                           "pause [FOLDER]",
                           "resume [FOLDER]",
                           "-background",
                           "-portable",
                           "-quit",
                           "-service",
                           "-uninstall",
                           "-help",
                           "-version"}) {
    EXPECT_NE(help.Out.find(word), std::string::npos) << word << " is not in\n" << help.Out;
  }
  auto version = Cli(a, {"--version"});
  EXPECT_EQ(version.Code, 0);
  EXPECT_EQ(version.Out, "veltrane 0.7.1\n");

  // Usage errors, found before any program is asked.
  const std::vector<std::vector<std::string>> misuses = {
      {"bogus"},
      {"room"},
      {"room", "join"},
      {"room", "create", "x"},
      {"folder"},
      {"folder", "add"},
      {"folder", "remove"},
      {"share", "create"},
      {"share", "wat"},
      {"name"},
      {"status", "--what"},
      {"url", "x"},
      {"--nope"},
      {"pause", "a", "b"},
  };
  for (const auto& args : misuses) {
    auto r = Cli(a, args);
    EXPECT_EQ(r.Code, 2) << Show(args, r);
    EXPECT_EQ(r.Out, "") << Show(args, r);
    EXPECT_NE(r.Err.find("Usage:\n"), std::string::npos) << Show(args, r);
  }

  a.Start();
  b.Start();
  ASSERT_TRUE(Eventually([&] { return a.Announced() && b.Announced(); }, 15s)) << a.Log();

  // Each command once, as the page's actions.
  auto created = Cli(a, {"room", "create"});
  ASSERT_EQ(created.Code, 0) << Show({"room", "create"}, created);
  const std::string code = a.State()["state"]["room"];
  ASSERT_EQ(code.size(), 12u);
  EXPECT_EQ(created.Out, "已建立房間：" + code + "\n");
  auto joined = Cli(b, {"room", "join", code.substr(0, 4), code.substr(4)});
  EXPECT_EQ(joined.Code, 0) << Show({"room", "join"}, joined);
  EXPECT_EQ(b.State()["state"]["room"], code);

  const std::string docs = a.Root + "/home/Docs", note = docs + "/note.txt";
  fs::create_directories(docs);
  std::ofstream(note) << "from alpha";
  std::ofstream(a.Root + "/home/outside.txt") << "not synced";
  auto added = Cli(a, {"folder", "add", docs});
  ASSERT_EQ(added.Code, 0) << Show({"folder", "add"}, added);
  auto folders = a.State()["state"]["folders"];
  ASSERT_EQ(folders.size(), 1u);
  const std::string folderID = folders[0]["id"];
  EXPECT_EQ(added.Out, "已新增資料夾：" + docs + "（ID " + folderID + "）\n");
  auto listed = Cli(a, {"folder", "list"});
  EXPECT_EQ(listed.Code, 0);
  EXPECT_NE(listed.Out.find("  Docs："), std::string::npos) << listed.Out;
  EXPECT_NE(listed.Out.find("    " + docs + "\n    ID " + folderID), std::string::npos)
      << listed.Out;

  auto shared = Cli(a, {"share", "create", note});
  ASSERT_EQ(shared.Code, 0) << Show({"share", "create"}, shared);
  auto shares = a.State()["state"]["shares"];
  ASSERT_EQ(shares.size(), 1u);
  const std::string shareID = shares[0]["id"], link = shares[0]["link"];
  EXPECT_EQ(shared.Out, "已建立分享連結：" + link + "\n");
  auto links = Cli(a, {"share", "list"});
  EXPECT_EQ(links.Code, 0);
  EXPECT_NE(links.Out.find("    " + link + "\n    ID " + shareID + "\n    Docs / note.txt\n"),
            std::string::npos)
      << links.Out;

  auto named = Cli(a, {"name", "alpha", "two"});
  EXPECT_EQ(named.Code, 0) << Show({"name"}, named);
  EXPECT_EQ(a.State()["deviceName"], "alpha two");

  // The status tells the room, the other computer and how it is reached, the folder.
  Ran status;
  EXPECT_TRUE(Eventually(
      [&] {
        status = Cli(a, {"status"});
        return status.Out.find("  beta：直接連線\n") != std::string::npos &&
               status.Out.find("  Docs：已同步\n    " + docs + "\n    ID " + folderID +
                               "，1 個檔案\n") != std::string::npos;
      },
      60s))
      << Show({"status"}, status) << a.Log();
  EXPECT_EQ(status.Code, 0);
  for (const std::string& line : std::vector<std::string>{
           "這台電腦：alpha two\n", "房間：" + code + "\n", "連線中的裝置：\n"}) {
    EXPECT_NE(status.Out.find(line), std::string::npos) << line << " is not in\n" << status.Out;
  }
  // A proxy named by the environment never gets the requests, which hold the token.
  int proxy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t atLen = sizeof at;
  ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(proxy, 4), 0);
  ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&at), &atLen), 0);
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  auto proxied = Cli(a, {"status"}, {{"http_proxy", proxyURL}, {"all_proxy", proxyURL}});
  EXPECT_EQ(proxied.Code, 0) << Show({"status"}, proxied);
  pollfd knock{proxy, POLLIN, 0};
  EXPECT_EQ(::poll(&knock, 1, 0), 0) << "the proxy was asked";
  ::close(proxy);

  auto json = Cli(a, {"status", "--json"});
  EXPECT_EQ(json.Code, 0);
  auto state = base::ParseJson(json.Out);
  ASSERT_TRUE(state && state->is_object()) << json.Out;
  EXPECT_EQ((*state)["room"], code);
  EXPECT_EQ((*state)["device"], "alpha two");
  EXPECT_EQ(json.Out.find(a.State().value("pageKey", std::string("-"))), std::string::npos);

  // The address is a one-time one: it holds no token, and it lets a browser in once.
  auto url = Cli(a, {"url"});
  EXPECT_EQ(url.Code, 0);
  const std::string token = a.URL().substr(a.URL().find("/s/") + 3, 32);
  EXPECT_TRUE(url.Out.starts_with(a.URL().substr(0, a.URL().find("/s/")) + "/open/")) << url.Out;
  EXPECT_EQ(url.Out.find(token), std::string::npos) << url.Out;
  base::http::ClientRequest open;
  open.Url = url.Out.substr(0, url.Out.size() - 1);
  auto opened = base::http::Fetch(base::Context::Background(), open);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Status, 303);

  // A pause of the folder (named by its path) and of the program shows in the status
  // and in config.json; resuming takes both back.
  struct PauseStep {
    std::vector<std::string> Args;
    std::string Out, Line;  // what the command prints; a line the status then holds
    bool Shown;             // whether it holds it
  } pauses[] = {
      {{"pause", docs}, "已暫停資料夾「Docs」\n", "  Docs：已暫停\n", true},
      {{"pause"}, "已暫停同步\n", "同步已暫停", true},
      {{"resume", folderID}, "已繼續資料夾「Docs」\n", "  Docs：已暫停\n", true},
      {{"resume"}, "已繼續同步\n", "已暫停", false},
  };
  for (const auto& p : pauses) {
    auto ran = Cli(a, p.Args);
    EXPECT_EQ(ran.Code, 0) << Show(p.Args, ran);
    EXPECT_EQ(ran.Out, p.Out) << Show(p.Args, ran);
    auto shown = Cli(a, {"status"});
    EXPECT_EQ(shown.Out.find(p.Line) != std::string::npos, p.Shown) << Show(p.Args, shown);
  }
  EXPECT_EQ(base::ReadFile(a.Dir + "/config.json").value_or("").find("paused"), std::string::npos);

  // One refusal of each, with the page's message; nothing changes.
  struct Refusal {
    std::vector<std::string> Args;
    std::string Message;
  } refusals[] = {
      {{"room", "join", "abc"}, "房間代碼不正確，請確認每個字元都輸入正確\n"},
      {{"folder", "add", a.Root + "/home/Nothing"}, "找不到這個資料夾\n"},
      {{"folder", "remove", "nope"}, "找不到這個資料夾：nope\n"},
      {{"pause", "nope"}, "找不到這個資料夾：nope\n"},
      {{"share", "create", a.Root + "/home/outside.txt"}, "只能分享同步資料夾裡的檔案\n"},
      {{"share", "remove", "nope"}, "找不到這個分享連結\n"},
      {{"name", std::string(33, 'x')}, "裝置名稱是 1–32 個字\n"},
  };
  for (const auto& r : refusals) {
    auto ran = Cli(a, r.Args);
    EXPECT_EQ(ran.Code, 1) << Show(r.Args, ran);
    EXPECT_EQ(ran.Err, r.Message) << Show(r.Args, ran);
    EXPECT_EQ(ran.Out, "") << Show(r.Args, ran);
  }
  auto after = a.State();
  EXPECT_EQ(after["state"]["room"], code);
  EXPECT_EQ(after["state"]["folders"].size(), 1u);
  EXPECT_EQ(after["state"]["shares"].size(), 1u);
  EXPECT_EQ(after["deviceName"], "alpha two");

  // And the way back: the link, the folder (by its path here), the room.
  EXPECT_EQ(Cli(a, {"share", "remove", shareID}).Code, 0);
  EXPECT_EQ(a.State()["state"]["shares"].size(), 0u);
  auto stopped = Cli(a, {"folder", "remove", docs});
  EXPECT_EQ(stopped.Code, 0) << Show({"folder", "remove"}, stopped);
  EXPECT_EQ(a.State()["state"]["folders"].size(), 0u);
  EXPECT_TRUE(fs::exists(note)) << "the files stay";
  auto left = Cli(a, {"room", "leave"});
  EXPECT_EQ(left.Code, 0) << Show({"room", "leave"}, left);
  EXPECT_EQ(a.State()["state"]["room"], "");
}

}  // namespace
}  // namespace veltrane
