#include "index/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "index/index_file.h"
#include "pcp/digest.h"
#include "pcp/piece.h"

namespace veltrane::index {
namespace {

namespace fs = std::filesystem;

const SnapshotMark kSnapshot =
    MarkOf(R"({"id":"F1","name":"Docs","seq":4,"records":{},"seen":{}})");

Record Rec(const std::string& path, uint64_t seq) {
  Record r;
  r.Path = path;
  r.Size = 3;
  r.Mtime = 1000;
  r.Root = pcp::Root({pcp::PieceHash(path)}).value();
  r.PieceSize = pcp::PieceSize(r.Size);
  r.Version = {{"A", seq}};
  r.By = "Mac";
  r.Seq = seq;
  r.LocalMtime = 1001;
  return r;
}

JournalBatch Batch(std::vector<Record> records, uint64_t seq) {
  return {std::move(records), seq, {{"B", seq * 10}}};
}

std::string Header(const SnapshotMark& m = kSnapshot) {
  std::string out;
  AppendJournalHeader(out, m);
  return out;
}

std::string Frames(const JournalBatch& b) {
  std::string out;
  AppendJournalBatch(out, b);
  return out;
}

std::string RecordFrame(std::string_view json) {
  std::string out;
  AppendJournalFrame(out, 'R', json);
  return out;
}

std::string RecordFrame(const Record& r) {
  std::string json;
  AppendRecordJson(json, r);
  return RecordFrame(json);
}

std::string EndFrame(uint64_t seq) {
  return Frames(Batch({}, seq));
}

std::vector<std::string> Paths(const std::vector<Record>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.Path);
  return out;
}

// A journal's bytes and how many of them reading keeps (npos: all).
struct Built {
  std::string Bytes;
  size_t Good = std::string::npos;
};

struct ReadCase {
  const char* Name;
  std::function<Built()> Make;
  bool Matches;
  std::vector<std::string> Paths;  // of the records replayed, in order
  uint64_t Seq;                    // of the last complete batch (0: none)
  size_t Refused;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.Name;
}

// Record frames whose checksum holds but whose record must not be taken.
Record Outside(std::string path) {
  Record r = Rec("x", 3);
  r.Path = std::move(path);
  return r;
}

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> kCases = {
      {"Empty", [] { return Built{""}; }, false, {}, 0, 0},
      {"HeaderOnly", [] { return Built{Header()}; }, true, {}, 0, 0},
      {"OneBatch",
       [] {
         return Built{Header() + Frames(Batch({Rec("a", 5), Rec("b", 6)}, 6))};
       },
       true,
       {"a", "b"},
       6,
       0},
      {"ManyBatches",
       [] {
         return Built{Header() + Frames(Batch({Rec("a", 5)}, 5)) +
                      Frames(Batch({Rec("b", 6), Rec("a", 7)}, 7)) + Frames(Batch({}, 7)) +
                      Frames(Batch({Rec("c", 8)}, 8))};
       },
       true,
       {"a", "b", "a", "c"},
       8,
       0},
      // A crash while the last batch was written: its frame is cut short.
      {"TornLastFrame",
       [] {
         std::string good = Header() + Frames(Batch({Rec("a", 5)}, 5));
         std::string last = Frames(Batch({Rec("b", 6)}, 6));
         return Built{good + last.substr(0, last.size() - 3), good.size()};
       },
       true,
       {"a"},
       5,
       0},
      {"TornFrameHead",
       [] {
         std::string good = Header() + Frames(Batch({Rec("a", 5)}, 5));
         return Built{good + Frames(Batch({Rec("b", 6)}, 6)).substr(0, 5), good.size()};
       },
       true,
       {"a"},
       5,
       0},
      // Records whose batch never ended count for nothing.
      {"BatchWithoutEnd",
       [] {
         std::string good = Header() + Frames(Batch({Rec("a", 5)}, 5));
         return Built{good + RecordFrame(Rec("b", 6)) + RecordFrame(Rec("c", 7)), good.size()};
       },
       true,
       {"a"},
       5,
       0},
      // One flipped byte in the middle: neither that batch nor any after it is trusted.
      {"CorruptChecksumInTheMiddle",
       [] {
         std::string good = Header() + Frames(Batch({Rec("a", 5)}, 5));
         std::string bad = Frames(Batch({Rec("b", 6)}, 6));
         bad[bad.size() / 2] ^= 0x20;
         return Built{good + bad + Frames(Batch({Rec("c", 7)}, 7)), good.size()};
       },
       true,
       {"a"},
       5,
       0},
      {"LengthPastTheLimit",
       [] {
         std::string good = Header() + Frames(Batch({Rec("a", 5)}, 5));
         std::string huge = Frames(Batch({Rec("b", 6)}, 6));
         huge[3] = 0x7F;
         return Built{good + huge, good.size()};
       },
       true,
       {"a"},
       5,
       0},
      // The snapshot was written again after this journal (a crash before the journal
      // was reset, or a version that keeps no journal saved the index).
      {"OlderThanItsSnapshot",
       [] {
         SnapshotMark old{kSnapshot.Size - 1, kSnapshot.Crc};
         return Built{Header(old) + Frames(Batch({Rec("a", 5)}, 5)), 0};
       },
       false,
       {},
       0,
       0},
      {"SameSizeOtherSnapshot",
       [] {
         SnapshotMark other{kSnapshot.Size, kSnapshot.Crc ^ 1};
         return Built{Header(other) + Frames(Batch({Rec("a", 5)}, 5)), 0};
       },
       false,
       {},
       0,
       0},
      {"NoHeader",
       [] {
         return Built{Frames(Batch({Rec("a", 5)}, 5)), 0};
       },
       false,
       {},
       0,
       0},
      // Frames refused one by one; the frames around them count.
      {"PathsOutsideTheFolder",
       [] {
         return Built{Header() + RecordFrame(Outside("../escape")) + RecordFrame(Rec("a", 5)) +
                      RecordFrame(Outside("/etc/passwd")) + RecordFrame(Outside("d/../../x")) +
                      RecordFrame(Outside(".trelm-sync/trash/x")) + RecordFrame(Rec("b", 6)) +
                      EndFrame(6)};
       },
       true,
       {"a", "b"},
       6,
       4},
      {"RecordsValidRefuses",
       [] {
         Record noVersion = Rec("v", 3), badRoot = Rec("w", 3), badMode = Rec("m", 3);
         noVersion.Version.clear();
         badRoot.Root = "short";
         badMode.Mode = 01777;
         return Built{Header() + RecordFrame(noVersion) + RecordFrame(badRoot) +
                      RecordFrame(badMode) + RecordFrame(Rec("a", 5)) + EndFrame(5)};
       },
       true,
       {"a"},
       5,
       3},
      {"RecordsThatDoNotDecode",
       [] {
         return Built{Header() + RecordFrame("not json") + RecordFrame("[1,2]") +
                      RecordFrame(R"({"size":3})") + RecordFrame(R"({"path":"a","size":"3"})") +
                      RecordFrame(Rec("b", 5)) + EndFrame(5)};
       },
       true,
       {"b"},
       5,
       4},
      // A later version's frame kind is passed over.
      {"UnknownFrameKind",
       [] {
         std::string later;
         AppendJournalFrame(later, 'Z', "{}");
         return Built{Header() + later + Frames(Batch({Rec("a", 5)}, 5))};
       },
       true,
       {"a"},
       5,
       0},
  };
  return kCases;
}

class JournalRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JournalRead, ReplaysUpToTheLastGoodBatch) {
  const ReadCase& c = GetParam();
  Built b = c.Make();
  JournalContents got = DecodeJournal(b.Bytes, kSnapshot);
  EXPECT_EQ(got.Matches, c.Matches);
  EXPECT_EQ(Paths(got.Records), c.Paths);
  EXPECT_EQ(got.HasBatch, c.Seq != 0);
  EXPECT_EQ(got.Seq, c.Seq);
  if (c.Seq != 0) {
    EXPECT_EQ(got.Seen, (std::map<std::string, uint64_t, std::less<>>{{"B", c.Seq * 10}}));
  }
  EXPECT_EQ(got.Refused, c.Refused);
  size_t good = b.Good == std::string::npos ? b.Bytes.size() : b.Good;
  EXPECT_EQ(got.GoodEnd, good);
  EXPECT_EQ(got.Dropped, c.Matches ? b.Bytes.size() - good : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// A record comes back from the journal as it went in, every field included.
TEST(JournalRecord, RoundTripsEveryField) {
  Record r = Rec("dir/名字.txt", 9);
  r.Version = {{"A", 9}, {"B", 2}};
  r.Mode = 0640;
  Record tomb = Rec("gone", 10);
  tomb.Deleted = true;
  tomb.Root.clear();
  tomb.Size = 0;
  tomb.PieceSize = 0;
  JournalContents got =
      DecodeJournal(Header() + Frames({{r, tomb}, 10, {{"B", 2}, {"C", 7}}}), kSnapshot);
  ASSERT_EQ(got.Records.size(), 2u);
  EXPECT_EQ(got.Records[0], r);
  EXPECT_EQ(got.Records[1], tomb);
  EXPECT_EQ(got.Seen, (std::map<std::string, uint64_t, std::less<>>{{"B", 2}, {"C", 7}}));
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/state/index-F1.journal";
  }
  void TearDown() override { fs::remove_all(dir_); }

  JournalContents Read() { return ReadJournal(file_, kSnapshot).value(); }

  std::string dir_, file_;
};

// A snapshot from before the journal existed has none beside it: nothing to replay.
TEST_F(JournalFile, MissingJournalHoldsNothing) {
  JournalContents got = Read();
  EXPECT_FALSE(got.Matches);
  EXPECT_TRUE(got.Records.empty());
  EXPECT_FALSE(JournalWriter::Resume(file_, got));
}

TEST_F(JournalFile, WritesBatchesPrivately) {
  auto w = JournalWriter::Create(file_, kSnapshot).value();
  ASSERT_TRUE(w.Append(Batch({Rec("a", 5), Rec("b", 6)}, 6)));
  ASSERT_TRUE(w.Append(Batch({Rec("a", 7)}, 7)));
  JournalContents got = Read();
  EXPECT_TRUE(got.Matches);
  EXPECT_EQ(Paths(got.Records), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(got.Seq, 7u);
  EXPECT_EQ(got.GoodEnd, w.Size());
  EXPECT_EQ(fs::file_size(file_), w.Size());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Starting afresh for a new snapshot replaces the old journal, which no longer counts.
TEST_F(JournalFile, CreateReplacesTheOldJournal) {
  auto old = JournalWriter::Create(file_, {1, 2}).value();
  ASSERT_TRUE(old.Append(Batch({Rec("a", 5)}, 5)));
  auto w = JournalWriter::Create(file_, kSnapshot).value();
  JournalContents got = Read();
  EXPECT_TRUE(got.Matches);
  EXPECT_TRUE(got.Records.empty());
  EXPECT_EQ(got.GoodEnd, w.Size());
}

// A journal another program cut or wrote into is read up to its last good batch,
// cut there, and goes on from it.
TEST_F(JournalFile, ResumeCutsAChangedTail) {
  struct Damage {
    const char* Name;
    std::function<std::string(std::string)> Apply;
    bool KeepsSecond;  // the second batch is still whole
  };
  const std::vector<Damage> kDamages = {
      {"Cut", [](std::string b) { return b.substr(0, b.size() - 7); }, false},
      {"Overwritten",
       [](std::string b) {
         b[b.size() - 20] ^= 0x01;
         return b;
       },
       false},
      {"Appended", [](std::string b) { return b + "garbage from elsewhere"; }, true},
  };
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.Name);
    auto w = JournalWriter::Create(file_, kSnapshot).value();
    ASSERT_TRUE(w.Append(Batch({Rec("a", 5)}, 5)));
    uint64_t first = w.Size();
    ASSERT_TRUE(w.Append(Batch({Rec("b", 6)}, 6)));
    uint64_t good = d.KeepsSecond ? w.Size() : first;
    ASSERT_TRUE(base::WriteFileAtomic(file_, d.Apply(base::ReadFile(file_).value())));

    JournalContents got = Read();
    EXPECT_EQ(got.GoodEnd, good);
    EXPECT_GT(got.Dropped, 0u);
    auto again = JournalWriter::Resume(file_, got).value();
    EXPECT_EQ(fs::file_size(file_), good);
    ASSERT_TRUE(again.Append(Batch({Rec("c", 7)}, 7)));

    got = Read();
    std::vector<std::string> want = {"a", "c"};
    if (d.KeepsSecond) want = {"a", "b", "c"};
    EXPECT_EQ(Paths(got.Records), want);
    EXPECT_EQ(got.Seq, 7u);
    EXPECT_EQ(got.Dropped, 0u);
  }
}

}  // namespace
}  // namespace veltrane::index
