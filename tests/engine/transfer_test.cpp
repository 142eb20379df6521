// File content between running engines on in-memory links: several engines
// converge, large files come from several members at once, bad members are
// dropped, interrupted downloads resume, identical local content is copied, and
// nothing replaces a local edit or writes through a link.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/safe_fs.h"
#include "harness.h"
#include "index/path.h"
#include "pcp/digest.h"

namespace veltrane::engine::testing {
namespace {

// Piece requests a member was sent, by piece number.
class Requests {
 public:
  // Counts the piece requests that pass through peer; with drop_after, forwards
  // only that many and drops the rest.
  void Watch(MemPeer& peer, int dropAfter = -1) {
    peer.SetTap([this, dropAfter](Channel ch, std::string& msg) {
      if (ch != Channel::kControl || TypeOf(msg) != "piece-request") return true;
      std::lock_guard lock(mu_);
      if (dropAfter >= 0 && static_cast<int>(pieces_.size()) >= dropAfter) return false;
      pieces_.push_back((*base::ParseJson(msg))["index"].get<int64_t>());
      return true;
    });
  }
  std::vector<int64_t> Pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> pieces_;
};

class Net : public ::testing::Test {
 protected:
  // One more engine with folder f1 under dirs[i]; device "dev" + name.
  std::shared_ptr<Engine> Make(size_t i, std::chrono::milliseconds settle = 50ms) {
    auto c = OneFolder(*dirs_[i], "dev" + std::to_string(i));
    c.Settle = settle;
    c.Logger = base::Logger(log_);
    auto e = MustNew(c);
    engines_.push_back(e);
    runs_.push_back(std::make_unique<Running>(e));
    return e;
  }
  Link& Connect(const std::shared_ptr<Engine>& x, std::string xid, const std::shared_ptr<Engine>& y,
                std::string yid) {
    links_.push_back(std::make_unique<Link>(x, y, xid, yid));
    return *links_.back();
  }
  std::string In(size_t i, std::string_view rel) const {
    return *dirs_[i] / ("sync/" + std::string(rel));
  }
  void Stop() {
    links_.clear();
    runs_.clear();
    engines_.clear();
  }
  static index::Entry Rec(Engine& e, const std::string& path) { return IndexOf(e, "f1")[path]; }

  std::vector<std::unique_ptr<TempDir>> dirs_ = [] {
    std::vector<std::unique_ptr<TempDir>> d;
    for (int i = 0; i < 3; i++) d.push_back(std::make_unique<TempDir>());
    return d;
  }();
  TempDir outside_;
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::vector<std::shared_ptr<Engine>> engines_;
  std::vector<std::unique_ptr<Running>> runs_;
  std::vector<std::unique_ptr<Link>> links_;  // last: stop delivering first

  ~Net() override { Stop(); }
};

TEST_F(Net, ThreeEnginesConvergeOnCreatesAndEdits) {
  auto a = Make(0), b = Make(1), c = Make(2);
  Connect(a, "a", b, "b");
  Connect(a, "a", c, "c");
  Connect(b, "b", c, "c");
  WriteFile(In(0, "doc.txt"), "first version");
  WriteRandom(In(1, "deep/dir/data.bin"), 3 * 1048576 + 17, 5);
  for (size_t i : {1, 2}) {
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(i, "doc.txt")) == "first version"; })) << i;
  }
  for (size_t i : {0, 2}) {
    ASSERT_TRUE(
        WaitFor([&] { return SameFile(In(i, "deep/dir/data.bin"), In(1, "deep/dir/data.bin")); }));
  }
  WriteFile(In(2, "doc.txt"), "edited on C");
  for (size_t i : {0, 1}) {
    ASSERT_TRUE(WaitFor([&] { return ReadText(In(i, "doc.txt")) == "edited on C"; })) << i;
  }
  ASSERT_TRUE(WaitFor([&] {
    auto r = Rec(*c, "doc.txt");
    return Rec(*a, "doc.txt") == r && Rec(*b, "doc.txt") == r;
  }));
  EXPECT_EQ(Rec(*a, "doc.txt").Version, (index::Version{{"dev0", 1}, {"dev2", 1}}));
  // The modification time travels with the content, to the millisecond.
  auto st = base::StatBeneath(dirs_[0]->Path() + "/sync", "doc.txt");
  EXPECT_EQ(st->Mtime, Rec(*c, "doc.txt").Mtime);
  for (auto& e : engines_) {
    EXPECT_TRUE(WaitFor([&] { return e->Transfers().Pending().empty(); }));
  }
}

TEST_F(Net, ALargeFileComesFromTwoMembersAtOnce) {
  // 300 pieces of the smallest piece size there is (1 MiB).
  const int64_t size = 300 * pcp::kMinPieceSize - 12345;
  WriteRandom(In(0, "big.bin"), size, 1);
  fs::create_directories(dirs_[2]->Path() + "/sync");
  fs::copy_file(In(0, "big.bin"), In(2, "big.bin"));
  Record(*dirs_[0] / "state", *dirs_[0] / "sync", "f1", "big.bin", {{"dev0", 1}});
  Record(*dirs_[2] / "state", *dirs_[2] / "sync", "f1", "big.bin", {{"dev0", 1}});
  auto a = Make(0), c = Make(2), b = Make(1);
  Requests toA, toC;
  toA.Watch(Connect(b, "b", a, "a").ASeesB());
  toC.Watch(Connect(b, "b", c, "c").ASeesB());
  ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, "big.bin"), In(0, "big.bin")); }, 120s));
  auto fromA = toA.Pieces(), fromC = toC.Pieces();
  EXPECT_GT(fromA.size(), 0u);
  EXPECT_GT(fromC.size(), 0u);
  std::set<int64_t> all(fromA.begin(), fromA.end());
  all.insert(fromC.begin(), fromC.end());
  EXPECT_EQ(all.size(), 300u);
  EXPECT_EQ(fromA.size() + fromC.size(), 300u) << "every piece is asked for once";
  EXPECT_FALSE(fs::exists(In(1, "big.bin.trelmsync-part")));
  EXPECT_EQ(a->Status().Served + c->Status().Served, 300u);
}

TEST_F(Net, AMemberSendingWrongPiecesIsDroppedAfterThree) {
  const int64_t size = 40 * pcp::kMinPieceSize - 1;
  WriteRandom(In(0, "f.bin"), size, 2);
  fs::create_directories(dirs_[2]->Path() + "/sync");
  fs::copy_file(In(0, "f.bin"), In(2, "f.bin"));
  Record(*dirs_[0] / "state", *dirs_[0] / "sync", "f1", "f.bin", {{"dev0", 1}});
  Record(*dirs_[2] / "state", *dirs_[2] / "sync", "f1", "f.bin", {{"dev0", 1}});
  auto a = Make(0), c = Make(2), b = Make(1);
  Connect(b, "b", a, "a");
  auto& bc = Connect(b, "b", c, "c");
  Requests toC;
  toC.Watch(bc.ASeesB());
  // C spoils every chunk it sends.
  bc.BSeesA().SetTap([](Channel ch, std::string& msg) {
    if (ch == Channel::kBulkBinary && msg.size() > 4) msg[4] ^= 1;
    return true;
  });
  ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, "f.bin"), In(0, "f.bin")); }, 60s));
  // At most 8 are in flight when failures start to come back, and each of the
  // first two failures frees a worker to ask once more.
  EXPECT_GE(toC.Pieces().size(), 3u);
  EXPECT_LE(toC.Pieces().size(), 10u);
}

TEST_F(Net, AOnePieceFileIsCheckedByItsRootWithoutAPieceList) {
  WriteRandom(In(0, "small.bin"), 10000, 3);
  Record(*dirs_[0] / "state", *dirs_[0] / "sync", "f1", "small.bin", {{"dev0", 1}});
  auto a = Make(0), b = Make(1);
  auto& link = Connect(b, "b", a, "a");
  std::atomic<int> lists = 0, pieces = 0, spoiled = 0;
  link.ASeesB().SetTap([&](Channel ch, std::string& msg) {
    if (ch == Channel::kControl && TypeOf(msg) == "manifest-request") lists++;
    if (ch == Channel::kControl && TypeOf(msg) == "piece-request") pieces++;
    return true;
  });
  // A spoils its first answer: it must be refused, and the file come with a retry.
  link.BSeesA().SetTap([&](Channel ch, std::string& msg) {
    if (ch == Channel::kBulkBinary && msg.size() > 4 && spoiled < 1) {
      spoiled++;
      msg[msg.size() - 1] ^= 1;
    }
    return true;
  });
  ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, "small.bin"), In(0, "small.bin")); }, 60s));
  EXPECT_EQ(lists.load(), 0);
  EXPECT_EQ(spoiled.load(), 1);
  EXPECT_EQ(pieces.load(), 2) << "one refused, one taken";
}

// Of a short name, and of one too long to take the part suffix as it is.
class Resume : public Net, public ::testing::WithParamInterface<std::string> {};

TEST_P(Resume, AnInterruptedDownloadResumesFromItsPartFile) {
  const std::string name = GetParam();
  const int64_t size = 60 * pcp::kMinPieceSize - 100;
  WriteRandom(In(0, name), size, 3);
  Record(*dirs_[0] / "state", *dirs_[0] / "sync", "f1", name, {{"dev0", 1}});
  auto a = Make(0), b = Make(1);
  Requests first;
  first.Watch(Connect(b, "b", a, "a").ASeesB(), 20);
  const std::string part = In(1, index::PartPath(name));
  ASSERT_TRUE(WaitFor([&] { return a->Status().Served == 20; }));
  std::this_thread::sleep_for(300ms);  // the last pieces reach the part file
  Stop();

  // The pieces that are in the part file, checked against the source.
  auto want = pcp::HashFile(In(0, name));
  ASSERT_TRUE(want);
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(part)), size);
  std::set<int64_t> verified;
  {
    std::ifstream in(part, std::ios::binary);
    std::string buf(static_cast<size_t>(pcp::kMinPieceSize), '\0');
    for (int64_t i = 0; i < 60; i++) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::string piece = buf.substr(0, static_cast<size_t>(in.gcount()));
      if (pcp::PieceHash(piece) == want->Hashes[static_cast<size_t>(i)]) verified.insert(i);
    }
  }
  EXPECT_GE(verified.size(), 15u);
  EXPECT_LE(verified.size(), 20u);

  a = Make(0);
  b = Make(1);
  Requests second;
  second.Watch(Connect(b, "b", a, "a").ASeesB());
  ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, name), In(0, name)); }, 60s));
  auto asked = second.Pieces();
  std::set<int64_t> askedSet(asked.begin(), asked.end());
  EXPECT_EQ(asked.size(), askedSet.size());
  for (int64_t i = 0; i < 60; i++) {
    EXPECT_NE(askedSet.contains(i), verified.contains(i)) << "piece " << i;
  }
  EXPECT_FALSE(fs::exists(part));
  ASSERT_TRUE(WaitFor([&] { return b->Transfers().Pending().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Names, Resume,
    ::testing::Values("r.bin",
                      [] {
                        std::string han;  // 80 characters of 3 bytes: 250 bytes in all
                        for (int i = 0; i < 80; i++) han += "檔";
                        return han + "abcdef.bin";
                      }()),
    [](const auto& info) { return info.index == 0 ? "ShortName" : "LongName"; });

TEST_F(Net, IdenticalLocalContentIsCopiedNotFetched) {
  for (size_t i : {0, 1}) {
    WriteRandom(In(i, "orig.bin"), 2 * 1048576 + 5, 9);
    Record(*dirs_[i] / "state", *dirs_[i] / "sync", "f1", "orig.bin", {{"dev0", 1}});
  }
  auto a = Make(0), b = Make(1);
  Requests toA;
  auto& link = Connect(b, "b", a, "a");
  toA.Watch(link.ASeesB());
  fs::create_directories(dirs_[0]->Path() + "/sync/sub");
  fs::copy_file(In(0, "orig.bin"), In(0, "sub/copy.bin.tmp"));
  fs::rename(In(0, "sub/copy.bin.tmp"), In(0, "sub/copy.bin"));
  ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, "sub/copy.bin"), In(0, "orig.bin")); }));
  EXPECT_TRUE(toA.Pieces().empty());
  ASSERT_TRUE(WaitFor([&] { return Rec(*b, "sub/copy.bin") == Rec(*a, "sub/copy.bin"); }));
}

TEST_F(Net, AnEditedFileTakesItsUnchangedPiecesFromTheOldCopy) {
  // The new version changes piece 3 and swaps pieces 5 and 6: of a file of eight
  // pieces (written through the page cache) and of one of twenty (past it).
  const int64_t piece = pcp::kMinPieceSize;
  const std::pair<std::string, int64_t> files[] = {{"video.bin", 8 * piece - 77},
                                                   {"movie.bin", 20 * piece - 77}};
  for (size_t i : {0, 1}) {
    for (const auto& [name, size] : files) {
      WriteRandom(In(i, name), size, 4);
      Record(*dirs_[i] / "state", *dirs_[i] / "sync", "f1", name, {{"dev0", 1}});
    }
  }
  auto a = Make(0), b = Make(1);
  Requests toA;
  toA.Watch(Connect(b, "b", a, "a").ASeesB());
  std::vector<int64_t> want;
  for (const auto& [name, size] : files) {
    {
      std::fstream f(In(0, name), std::ios::in | std::ios::out | std::ios::binary);
      std::string p5(piece, '\0'), p6(piece, '\0');
      f.seekg(5 * piece);
      f.read(p5.data(), piece);
      f.read(p6.data(), piece);
      f.seekp(5 * piece);
      f.write(p6.data(), piece);
      f.write(p5.data(), piece);
      f.seekp(3 * piece + 100);
      f.write("edited", 6);
    }
    ASSERT_TRUE(WaitFor([&] { return SameFile(In(1, name), In(0, name)); }, 60s)) << name;
    want.push_back(3);
    EXPECT_EQ(toA.Pieces(), want) << name << ": only the changed piece travels";
    EXPECT_FALSE(fs::exists(In(1, name + ".trelmsync-part")));
  }
}

TEST_F(Net, ALocalEditNotYetScannedIsNeverOverwritten) {
  for (size_t i : {0, 1}) {
    Seed(*dirs_[i] / "state", *dirs_[i] / "sync", "f1", "x.txt", "shared", {{"dev0", 1}});
  }
  auto a = Make(0);
  auto b = Make(1, 60s);  // B's scanner takes a long time to record its edit
  Connect(b, "b", a, "a");
  WriteFile(In(1, "x.txt"), "edited on B, not yet recorded");
  WriteFile(In(0, "x.txt"), "edited on A");
  ASSERT_TRUE(WaitFor([&] { return Rec(*a, "x.txt").Version == index::Version{{"dev0", 2}}; }));
  ASSERT_TRUE(WaitFor([&] { return log_->Has("the file here changed meanwhile"); }));
  EXPECT_EQ(ReadText(In(1, "x.txt")), "edited on B, not yet recorded");
  EXPECT_FALSE(fs::exists(In(1, "x.txt.trelmsync-part")));
  EXPECT_TRUE(b->Transfers().Wanted("f1", "x.txt")) << "tried again later";
}

TEST_F(Net, NothingIsWrittenThroughALinkedDirectory) {
  fs::create_directories(dirs_[1]->Path() + "/sync");
  fs::create_directory_symlink(outside_.Path(), In(1, "a"));
  auto a = Make(0), b = Make(1);
  Connect(b, "b", a, "a");
  WriteFile(In(0, "a/b.txt"), "must stay inside");
  WriteFile(In(0, "ok.txt"), "fine");
  ASSERT_TRUE(WaitFor([&] { return ReadText(In(1, "ok.txt")) == "fine"; }));
  ASSERT_TRUE(WaitFor([&] {
    return log_->Has("fetch failed, will retry", "the path passes through a symbolic link");
  }));
  EXPECT_TRUE(b->Transfers().Wanted("f1", "a/b.txt"));
  EXPECT_TRUE(fs::is_empty(outside_.Path()));
  EXPECT_TRUE(fs::is_symlink(In(1, "a")));
}

}  // namespace
}  // namespace veltrane::engine::testing
