// Two sync engines in separate processes on real rooms: the origin, and two
// syncnode processes on loopback. A folder of mixed files syncs both ways and
// keeps syncing after the signalling connection was lost and came back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/file.h"
#include "base/random.h"
#include "origin/client.h"
#include "support/process.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

// Every regular file under root (the trash and part files left out): path -> content.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    auto rel = fs::relative(it->path(), root).string();
    if (rel.starts_with(".trelm")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      auto data = base::ReadFile(it->path().string());
      out[rel] = data ? *data : "<unreadable>";
    }
  }
  return out;
}

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class SyncRoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtsyncrooms-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    StartOrigin(0);
    room_ = "sync";
    for (unsigned char c : base::RandomBytes(10)) room_ += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  }
  void TearDown() override {
    nodes_.clear();
    origin_.reset();
    std::string cmd = "rm -rf " + dir_;
    (void)std::system(cmd.c_str());
  }
  void StartOrigin(uint16_t port) {
    std::vector<std::string> args = {"--ice", "stun:127.0.0.1:9"};
    if (port) args = {"--listen", "127.0.0.1:" + std::to_string(port), "--ice", "stun:127.0.0.1:9"};
    origin_.reset();
    origin_ = std::make_unique<testing::OriginProcess>(dir_, args);
    ASSERT_FALSE(origin_->url().empty());
  }
  // A syncnode with folder "docs" at dir/name/docs.
  std::string StartNode(const std::string& name) {
    std::string folder = dir_ + "/" + name + "/docs";
    fs::create_directories(folder);
    fs::create_directories(dir_ + "/" + name + "/state");
    nodes_.push_back(std::make_unique<testing::Child>(
        testing::BuildDir() + "/syncnode",
        std::vector<std::string>{"--origin", origin_->url(), "--room", room_, "--name", name,
                                 "--key", "key-" + name, "--state", dir_ + "/" + name + "/state",
                                 "--folder", "docs=" + folder, "--no-relay"},
        std::map<std::string, std::string>{}, dir_ + "/" + name + ".log"));
    return folder;
  }
  std::string Log(const std::string& name) {
    auto d = base::ReadFile(dir_ + "/" + name + ".log");
    return d ? *d : "";
  }

  std::string dir_, room_;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::vector<std::unique_ptr<testing::Child>> nodes_;
};

TEST_F(SyncRoomsTest, MixedFolderBothWaysAndAfterReconnect) {
  std::string a = StartNode("alpha");
  // Files in place before the other side exists, and some made while connected.
  std::string big = base::RandomBytes(3 * 1024 * 1024 + 12345);
  Write(a + "/big.bin", big);
  Write(a + "/empty.txt", "");
  Write(a + "/sub/deeper/note.md", "# note\n");
  Write(a + "/name with spaces & ünïcode.txt", "hello");
  std::string b = StartNode("beta");
  Write(b + "/from-b/report.csv", "x,y\n1,2\n");

  auto same = [&] { return Tree(a) == Tree(b) && Tree(a).size() == 5; };
  ASSERT_TRUE(Eventually(same, 60s)) << Log("alpha") << Log("beta");
  EXPECT_EQ(Tree(b)["big.bin"], big);

  // Lose the signalling connection; the peers go and come back with the origin.
  uint16_t port = origin_->port();
  origin_->child().Signal(SIGKILL);
  origin_->child().Wait(5s);
  Write(a + "/after/offline.txt", "made while the origin was down");
  StartOrigin(port);
  Write(b + "/from-b/report.csv", "x,y\n1,2\n3,4\n");
  ASSERT_TRUE(Eventually(
      [&] {
        auto tb = Tree(b);
        auto ta = Tree(a);
        return tb["after/offline.txt"] == "made while the origin was down" &&
               ta["from-b/report.csv"] == "x,y\n1,2\n3,4\n" && ta == tb;
      },
      90s))
      << Log("alpha") << Log("beta");
}

}  // namespace
}  // namespace veltrane
