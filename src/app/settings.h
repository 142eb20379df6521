// Settings: the local HTTP server of the settings page and its JSON API.
//
// It listens on 127.0.0.1 only, preferably on the port it had last time (so that an
// open tab finds it again after a restart), and answers only requests whose Host
// header names the loopback (127.0.0.1, localhost or [::1], with any port: an SSH
// tunnel makes the browser send its own end's port) and whose Origin, when sent, is
// "http://" + that Host, the page's own: other pages of the browser and other host
// names (DNS rebinding) never reach an action. A request is let in by one of two
// secrets:
//  - the token path "/s/" + a 32-character random token + "/", for programs that
//    read the token from service.json (mode 0600): the front, scripts, tests;
//  - the session secret in the kSessionHeader request header, for the page. The front
//    asks for a one-time address "/open/CODE" (single use, kCodeLife) and opens that;
//    its answer sets a bootstrap cookie (HttpOnly, SameSite=Strict, kBootLife, good
//    once) and sends the browser on to "/", whose script trades it at "api/session"
//    for the session secret and keeps that in the tab's sessionStorage. Browsers
//    give a host's cookies to every port of it, so a cookie never opens an action:
//    another program on 127.0.0.1 the browser is sent to sees at most a bootstrap
//    cookie already spent. A header cannot come from another origin's form or image,
//    nor from its script without a preflight, which is never granted. No lasting
//    secret is ever on a command line, where every user of the computer can read it.
// The page itself ("/") holds no secret and no state and is served to anyone.
// The session secret and the port are kept in settings-page.json (mode 0600) in the
// data directory, so that a tab keeps working across restarts of the program. While
// the program is away another program may take its port; so a tab that lost it sends
// its session again only after "/hello?n=NONCE" has answered HMAC-SHA256 under the
// page key (given to the page in the state body, kept in the same file) of
// "127.0.0.1:PORT NONCE", which only this program can compute for this port. The
// state body names that address too ("address"), since a tab that came through a
// tunnel sees another one.
//
// Thread-safety: requests are served on the server's threads, several at once; they
// meet only in the Runner and in the one-time codes (guarded by a mutex). A chooser
// blocks the request that asked for it (and one server thread) until the user has
// chosen. The hooks are set before Start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/actions.h"
#include "app/runner.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json.h"

namespace veltrane::app {

// The desktop hooks the actions use; any may be absent.
struct Desktop {
  // The system folder chooser: the path, nullopt when cancelled, an error when
  // this computer has no chooser.
  std::function<base::Result<std::optional<std::string>>(const std::string& prompt)> PickFolder;
  // The system file chooser (several files), starting in a folder: the paths,
  // nullopt when cancelled, an error when this computer has no chooser.
  std::function<base::Result<std::optional<std::vector<std::string>>>(const std::string& prompt,
                                                                      const std::string& start)>
      PickFiles;
  // Opens a folder or address with the system.
  std::function<void(const std::string& path)> Open;
  // Called with a folder that stops syncing here.
  std::function<void(const FolderConfig&)> Forget;
};

class Settings {
 public:
  Settings(std::shared_ptr<Runner> runner, Desktop desktop);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Asks the background program to end; runs on a thread of its own.
  std::function<void()> OnQuit;
  // One update check for api/update/check: the message of its outcome, or why it
  // failed. Absent: this build does not update itself. Blocks a server thread.
  std::function<base::Result<std::string>()> CheckUpdate;
  // The clock of the one-time codes, in Unix milliseconds.
  std::function<int64_t()> Now = base::NowMillis;

  // How long a one-time address lets a browser in.
  static constexpr int64_t kCodeLife = 60 * 1000;
  // How long the bootstrap cookie a one-time address sets can be traded for the
  // session; the page trades it as soon as it loads.
  static constexpr int64_t kBootLife = 30 * 1000;
  // The request header that carries the session secret.
  static constexpr std::string_view kSessionHeader = "X-Veltrane-Session";

  // Listens on 127.0.0.1 and serves: on port when it is not 0, else on the port of
  // the last run when it is free, else on one the system picks.
  base::Status Start(uint16_t port = 0);
  void Stop();
  // "http://127.0.0.1:PORT/s/TOKEN/".
  std::string URL() const;
  // A new one-time address for a browser: "http://127.0.0.1:PORT/open/CODE".
  std::string OpenURL();
  // The name of the bootstrap cookie (it names the port: cookies are shared by every
  // port of a host, and two profiles must not overwrite each other's).
  std::string CookieName() const;

  // One request (the server's handler; public for tests).
  base::http::Response Handle(const base::http::Request& req);
  // Runs one action with its JSON body: the warning of a success, or the error
  // (of kind kUnsupported for an action there is none of).
  base::Result<std::string> Do(std::string_view action, std::string_view body);
  // The state body: acceptRoot, deviceName, product, pageKey, address, state (and
  // warning).
  std::string StateBody(const std::string& warning = "") const;

 private:
  // An action: decodes its body (an object) and runs its handler.
  using ActionRun = base::Result<std::string> (*)(Settings&, const base::Json& body);
  // The actions by name (settings_actions.cpp).
  static const std::map<std::string_view, ActionRun>& actions();
  // The handlers, one per action.
  base::Result<std::string> room(const RoomRequest& req);
  base::Result<std::string> leave(const EmptyRequest& req);
  base::Result<std::string> device(const DeviceRequest& req);
  base::Result<std::string> setAcceptRoot(const PathsRequest& req);
  base::Result<std::string> addFolder(const PathsRequest& req);
  base::Result<std::string> removeFolder(const IDRequest& req);
  base::Result<std::string> openFolder(const IDRequest& req);
  base::Result<std::string> checkNetwork(const NetworkCheckRequest& req);
  base::Result<std::string> createShare(const ShareFilesRequest& req);
  base::Result<std::string> addToShare(const ShareFilesRequest& req);
  base::Result<std::string> updateShare(const ShareUpdateRequest& req);
  base::Result<std::string> removeShare(const IDRequest& req);
  base::Result<std::string> removeShareFile(const ShareFileRequest& req);
  base::Result<std::string> saveStorage(const StorageRequest& req);
  base::Result<std::string> removeStorage(const EmptyRequest& req);
  base::Result<std::string> setErrorReports(const ErrorReportsRequest& req);
  base::Result<std::string> pause(const PauseRequest& req);
  base::Result<std::string> checkUpdate(const EmptyRequest& req);
  // The files of paths (or of the chooser's choice) in the synced folders, and the
  // note for paths outside them; no files and no error after a cancelled choice.
  base::Result<std::pair<std::vector<ShareFile>, std::string>> pickShareFiles(
      const std::vector<std::string>& paths);
  // The action a request asks for, and whether the token let it in (else the session
  // header); nullopt when neither secret lets it in.
  struct Admission {
    std::string_view Action;
    bool ByToken = false;
  };
  std::optional<Admission> admitted(const base::http::Request& req) const;
  // Exchanges a one-time code for the bootstrap cookie.
  base::http::Response open(std::string_view code);
  // Exchanges the bootstrap cookie for the session secret, once ("api/session").
  base::http::Response trade(const base::http::Request& req);
  base::Status remember() const;
  // The answer to "/hello": the proof for nonce, or 400 for a nonce of another form.
  base::http::Response hello(std::string_view query) const;

  const std::shared_ptr<Runner> runner_;
  const Desktop desktop_;
  const std::string token_;
  std::string session_;  // the session secret; set in Start
  std::string pageKey_;  // the key of the page's proof; set in Start
  std::string host_;     // "127.0.0.1:PORT", the address the page's proof names
  std::mutex codesMu_;
  std::map<std::string, int64_t> codes_;  // one-time code -> its end; guarded by codesMu_
  std::map<std::string, int64_t> boots_;  // bootstrap cookie -> its end; guarded by codesMu_
  std::unique_ptr<base::http::Server> server_;
  base::TaskSet quitting_;
};

}  // namespace veltrane::app
