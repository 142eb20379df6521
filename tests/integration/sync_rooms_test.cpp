// Two sync engines in separate processes on real rooms: the origin, and two
// syncnode processes on loopback. A folder of mixed files syncs both ways and
// keeps syncing after the signalling connection was lost and came back, and while
// the origin is away; edits on
// both sides end in a conflict copy; an interrupted download resumes once the
// sender is back; a file replaced by a directory syncs at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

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
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Lexical: a file that vanishes meanwhile (a part file renamed) must not throw.
    auto rel = it->path().lexically_relative(root).string();
    if (rel.starts_with(".trelm")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !rel.ends_with(".trelmsync-part")) {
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
    for (unsigned char c : base::RandomBytes(10))
      room_ += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  }
  void TearDown() override {
    for (auto& [name, node] : nodes_) node->Signal(SIGCONT);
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
    ASSERT_FALSE(origin_->Url().empty());
  }
  // A syncnode with folder "docs" at dir/name/docs; started again, it takes up
  // the state its earlier run left.
  std::string StartNode(const std::string& name) {
    std::string folder = dir_ + "/" + name + "/docs";
    fs::create_directories(folder);
    fs::create_directories(dir_ + "/" + name + "/state");
    nodes_[name] = (std::make_unique<testing::Child>(
        testing::BuildDir() + "/syncnode",
        std::vector<std::string>{"--origin", origin_->Url(), "--room", room_, "--name", name,
                                 "--key", "key-" + name, "--state", dir_ + "/" + name + "/state",
                                 "--folder", "docs=" + folder, "--no-relay"},
        std::map<std::string, std::string>{}, dir_ + "/" + name + ".log"));
    return folder;
  }
  // doc.txt written on alpha and synced to beta.
  void SyncFirstVersion(const std::string& a, const std::string& b) {
    Write(a + "/doc.txt", "first version\n");
    ASSERT_TRUE(Eventually([&] { return Tree(b)["doc.txt"] == "first version\n"; }, 60s))
        << Log("alpha") << Log("beta");
  }
  // Both sides hold the same files, and both edits of doc.txt are among them.
  static bool BothKeptOnBothSides(const std::string& a, const std::string& b) {
    auto ta = Tree(a), tb = Tree(b);
    std::multiset<std::string> texts;
    for (const auto& [path, data] : ta) texts.insert(data);
    return ta == tb && texts == std::multiset<std::string>{"alpha's edit\n",
                                                           "beta's edit, of another length\n"};
  }
  // Ends a node: SIGTERM lets it save its indexes, SIGKILL does not.
  void StopNode(const std::string& name, int sig) {
    nodes_[name]->Signal(sig);
    ASSERT_TRUE(nodes_[name]->Wait(10s)) << name << " did not end";
  }
  std::string Log(const std::string& name) {
    auto d = base::ReadFile(dir_ + "/" + name + ".log");
    return d ? *d : "";
  }

  std::string dir_, room_;
  std::unique_ptr<testing::OriginProcess> origin_;
  std::map<std::string, std::unique_ptr<testing::Child>> nodes_;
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
  uint16_t port = origin_->Port();
  origin_->Process().Signal(SIGKILL);
  origin_->Process().Wait(5s);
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

// Connections that are up do not need the origin: with the origin gone a change
// still reaches the other side, and once it is back both sides go on syncing.
TEST_F(SyncRoomsTest, ChangesFlowWhileTheOriginIsAway) {
  std::string a = StartNode("alpha");
  std::string b = StartNode("beta");
  ASSERT_NO_FATAL_FAILURE(SyncFirstVersion(a, b));

  uint16_t port = origin_->Port();
  origin_->Process().Signal(SIGKILL);
  origin_->Process().Wait(5s);
  Write(a + "/while-away.txt", "made with no origin");
  Write(b + "/doc.txt", "beta's edit with no origin\n");
  ASSERT_TRUE(Eventually(
      [&] {
        return Tree(b)["while-away.txt"] == "made with no origin" &&
               Tree(a)["doc.txt"] == "beta's edit with no origin\n";
      },
      30s))
      << Log("alpha") << Log("beta");

  StartOrigin(port);
  Write(a + "/after.txt", "made once it is back");
  ASSERT_TRUE(Eventually([&] { return Tree(b)["after.txt"] == "made once it is back"; }, 30s))
      << Log("alpha") << Log("beta");
  EXPECT_EQ(Tree(a), Tree(b));
}

TEST_F(SyncRoomsTest, EditsOnBothSidesWhileOneIsStoppedEndInAConflictCopy) {
  std::string a = StartNode("alpha");
  std::string b = StartNode("beta");
  ASSERT_NO_FATAL_FAILURE(SyncFirstVersion(a, b));

  // B's edit is taken in only when it starts again, while A's newer version is
  // already on its way: neither may be lost.
  StopNode("beta", SIGTERM);
  Write(a + "/doc.txt", "alpha's edit\n");
  Write(b + "/doc.txt", "beta's edit, of another length\n");
  StartNode("beta");
  ASSERT_TRUE(Eventually([&] { return BothKeptOnBothSides(a, b); }, 60s))
      << Log("alpha") << Log("beta");
  for (const auto& [path, data] : Tree(b)) {
    if (path != "doc.txt") {
      EXPECT_NE(path.find("衝突"), std::string::npos) << path;
    }
  }
}

TEST_F(SyncRoomsTest, AnEditMadeWhileTheOtherSidesVersionArrivesIsKept) {
  std::string a = StartNode("alpha");
  std::string b = StartNode("beta");
  ASSERT_NO_FATAL_FAILURE(SyncFirstVersion(a, b));
  // beta edits just after alpha: alpha's version reaches beta before beta's own
  // edit is taken in, and its download must not be installed over that edit.
  Write(a + "/doc.txt", "alpha's edit\n");
  std::this_thread::sleep_for(500ms);
  Write(b + "/doc.txt", "beta's edit, of another length\n");
  ASSERT_TRUE(Eventually([&] { return BothKeptOnBothSides(a, b); }, 60s))
      << Log("alpha") << Log("beta");
}

// Kills a node (or the origin) while a large download to beta runs, and brings it
// back: the download must end once the sender is reachable again, not only after a
// restart of the receiver.
class InterruptedDownload : public SyncRoomsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedDownload, ResumesWhenTheSenderIsBack) {
  const bool killSender = GetParam();
  std::string a = StartNode("alpha");
  std::string b = StartNode("beta");
  Write(a + "/ready.txt", "both are here");
  ASSERT_TRUE(Eventually([&] { return Tree(b).contains("ready.txt"); }, 60s))
      << Log("alpha") << Log("beta");

  std::string big = base::RandomBytes(100 * 1024 * 1024);
  Write(a + "/big.bin", big);
  const std::string part = b + "/big.bin.trelmsync-part";
  ASSERT_TRUE(Eventually([&] { return fs::exists(part); }, 60s)) << Log("alpha") << Log("beta");
  // Freeze the sender mid-transfer, then break the connection.
  nodes_["alpha"]->Signal(SIGSTOP);
  ASSERT_FALSE(fs::exists(b + "/big.bin")) << "the download ended before it could be cut";
  if (killSender) {
    nodes_["alpha"]->Signal(SIGKILL);
    ASSERT_TRUE(nodes_["alpha"]->Wait(10s));
    StartNode("alpha");
  } else {
    uint16_t port = origin_->Port();
    origin_->Process().Signal(SIGKILL);
    origin_->Process().Wait(5s);
    StartOrigin(port);
    nodes_["alpha"]->Signal(SIGCONT);
  }
  // A killed sender is noticed only when its connection times out.
  ASSERT_TRUE(Eventually([&] { return fs::exists(b + "/big.bin"); }, 90s))
      << Log("alpha") << Log("beta");
  auto got = base::ReadFile(b + "/big.bin");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == big);
  EXPECT_FALSE(fs::exists(part));
}

INSTANTIATE_TEST_SUITE_P(Sender, InterruptedDownload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "OriginKilled"; });

TEST_F(SyncRoomsTest, AFileReplacedByADirectorySyncsAtOnce) {
  std::string a = StartNode("alpha");
  std::string b = StartNode("beta");
  Write(a + "/y", "a file first");
  ASSERT_TRUE(Eventually([&] { return Tree(b)["y"] == "a file first"; }, 60s))
      << Log("alpha") << Log("beta");
  fs::remove(a + "/y");
  Write(a + "/y/c.txt", "now a directory");
  // Well before the next full scan (10 minutes away).
  ASSERT_TRUE(Eventually(
      [&] {
        auto tb = Tree(b);
        return tb.size() == 1 && tb["y/c.txt"] == "now a directory";
      },
      30s))
      << Log("alpha") << Log("beta");
}

}  // namespace
}  // namespace veltrane
