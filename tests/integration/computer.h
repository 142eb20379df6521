// Test support for the end-to-end tests: one computer with its own data directory
// and home folder, running the real background program, driven through the
// settings API as the page drives it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {

// One computer: a data directory, a home folder and its background program.
struct Computer {
  std::string Root, Dir;
  std::map<std::string, std::string> Env;
  std::unique_ptr<testing::Child> Service;

  Computer(const std::string& base, const std::string& name, const std::string& origin)
      : Root(base + "/" + name), Dir(Root + "/appdata/Veltrane") {
    std::filesystem::create_directories(Dir);
    std::filesystem::create_directories(Root + "/home");
    Env = {{"LOCALAPPDATA", Root + "/appdata"},
           {"HOME", Root + "/home"},
           {"XDG_CONFIG_HOME", Root + "/home/.config"},
           {"VELTRANE_PROFILE", ""},
           {"VELTRANE_LOOPBACK_ONLY", "1"},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           // Not a systemd start, whatever started the tests.
           {"INVOCATION_ID", ""},
           {"JOURNAL_STREAM", ""}};
    std::ofstream(Dir + "/config.json") << R"({"origin":)" << base::JsonQuote(origin)
                                        << R"(,"deviceName":)" << base::JsonQuote(name) << "}";
  }
  std::unique_ptr<testing::Child> Run(std::vector<std::string> args) {
    return std::make_unique<testing::Child>(testing::BuildDir() + "/veltrane", args, Env,
                                            Root + "/out.txt");
  }
  void Start() { Service = Run({"--service"}); }
  std::string URL() {
    auto t = base::ReadFile(Dir + "/service.json");
    if (!t) return "";
    auto j = base::ParseJson(*t);
    return j && j->contains("url") ? (*j)["url"].get<std::string>() : "";
  }
  // The background program answers, from the process started last.
  bool Announced() {
    auto t = base::ReadFile(Dir + "/service.json");
    if (!t || !Service) return false;
    auto j = base::ParseJson(*t);
    return j && j->contains("pid") && (*j)["pid"].get<int64_t>() == Service->Pid();
  }
  std::string Log() {
    auto t = base::ReadFile(Dir + "/log.txt");
    return t ? *t : "";
  }
  // The state body, as the page reads it every 2 s.
  base::Json State() {
    base::http::ClientRequest req;
    req.Url = URL() + "api/state";
    auto res = base::http::Fetch(base::Context::Background(), req);
    if (!res || res->Status != 200) return {};
    auto j = base::ParseJson(res->Body);
    return j ? *j : base::Json();
  }
  base::Json Act(const std::string& action, const base::Json& body, long want = 200) {
    base::http::ClientRequest req;
    req.Method = "POST";
    req.Url = URL() + action;
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = body.dump();
    req.HasBody = true;
    // An action that changes the room waits until the old engine has ended; a room
    // caught reconnecting can take tens of seconds to let go.
    req.Timeout = std::chrono::seconds(90);
    auto res = base::http::Fetch(base::Context::Background(), req);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->Status, want) << action << " " << res->Body << Log();
    auto j = base::ParseJson(res->Body);
    return j ? *j : base::Json();
  }
};

// a creates a room, b joins it and takes folders offered there under place.
inline void JoinOneRoom(Computer& a, Computer& b, const std::string& place) {
  std::string code = a.Act("api/room", {{"create", true}})["state"]["room"];
  ASSERT_EQ(b.Act("api/room", {{"room", code}})["state"]["room"], code);
  std::filesystem::create_directories(place);
  b.Act("api/accept-root", {{"paths", {place}}});
}

// Starts "alpha" and "beta" under base on the origin at url, waits until both
// answer, and joins them in one room (JoinOneRoom), beta taking offered folders
// under its home's Received; returns that place.
inline void StartPairInOneRoom(const std::string& base, const std::string& url,
                               std::unique_ptr<Computer>& a, std::unique_ptr<Computer>& b,
                               std::string& place) {
  using namespace std::chrono_literals;
  a = std::make_unique<Computer>(base, "alpha", url);
  b = std::make_unique<Computer>(base, "beta", url);
  a->Start();
  b->Start();
  ASSERT_TRUE(testing::Eventually([&] { return a->Announced() && b->Announced(); }, 15s))
      << a->Log() << b->Log();
  place = b->Root + "/home/Received";
  ASSERT_NO_FATAL_FAILURE(JoinOneRoom(*a, *b, place));
}

// A test with a fresh base directory and a local origin that hands out a STUN
// server (nothing need answer it: members gather loopback candidates only).
class WithOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vtoXXXXXX";
    base_ = ::mkdtemp(tmpl.data());
    origin_ = std::make_unique<testing::OriginProcess>(
        base_, std::vector<std::string>{"--ice", "stun:127.0.0.1:9"});
    ASSERT_FALSE(origin_->Url().empty());
  }
  void TearDown() override {
    origin_.reset();
    std::filesystem::remove_all(base_);
  }

  std::string base_;
  std::unique_ptr<testing::OriginProcess> origin_;
};

}  // namespace veltrane
