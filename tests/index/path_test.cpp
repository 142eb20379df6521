#include "index/path.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/time_zone.h"
#include "index/entry.h"
#include "index/version.h"
#include "pcp/digest.h"

namespace veltrane::index {
namespace {

TEST(VersionTest, Operations) {
  struct Case {
    Version A, B;
    int Want;
  } cases[] = {
      {{{"A", 2}}, {{"A", 1}, {"B", 1}}, kConcurrent}, {{}, {{"A", 0}}, kEqual},
      {{{"A", 1}}, {{"A", 1}, {"B", 0}}, kEqual},      {{{"A", 2}}, {{"A", 1}}, kNewer},
      {{{"A", 1}}, {{"A", 1}, {"B", 1}}, kOlder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.A, c.B), c.Want);
    // Swapping the sides swaps newer and older.
    int mirrored = c.Want == kNewer ? kOlder : c.Want == kOlder ? kNewer : c.Want;
    EXPECT_EQ(Compare(c.B, c.A), mirrored);
  }

  Version a{{"A", 2}, {"C", 5}};
  Version b{{"A", 3}, {"B", 1}};
  EXPECT_EQ(Merge(a, b), (Version{{"A", 3}, {"B", 1}, {"C", 5}}));
  EXPECT_EQ(a, (Version{{"A", 2}, {"C", 5}}));  // inputs untouched
  EXPECT_EQ(Bump({}, "A"), (Version{{"A", 1}}));
  EXPECT_EQ(Bump(a, "C"), (Version{{"A", 2}, {"C", 6}}));
  // A counter never wraps: at the limit the bump fails instead of going to 0.
  EXPECT_EQ(Bump({{"A", kMaxCounter - 1}}, "A"), (Version{{"A", kMaxCounter}}));
  EXPECT_FALSE(Bump({{"A", kMaxCounter}}, "A"));
  EXPECT_FALSE(Bump({{"A", UINT64_MAX}}, "A"));
  EXPECT_EQ(a.at("C"), 5u);
  EXPECT_EQ(Clone(nullptr), Version{});
}

TEST(PathTest, CleanPathTable) {
  const std::string refused[] = {
      "", "/a", "a//b", "./a", "a/.", "a/", "a/../b", "..", "a.", "a ", "a\\b", "CON", "com1.txt",
      "dir/Lpt3.log", "nul", std::string(401, 'x'), ".trelm-sync-trash/x", "a/.trelm-syncfoo",
      "a:b", "a|b", "a?b", "a*b", "a<b", "a>b", "a\"b", "tab\there", "bidi\u202Ename", "x\u2066y",
      "arabic\u061Cmark",
      // Not UTF-8: file names on disk may be any bytes, but index paths are JSON text.
      "bad\xff", "over\xc0\xaflong", "cut\xe4\xb8",
      "surrogate\xed\xa0\x80",  // U+D800, half of a UTF-16 pair: not a character
  };
  for (const auto& p : refused) {
    auto r = CleanPath(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "index: path is not a plain relative path");
  }
  const std::string accepted[] = {
      "a/b c/d.txt",   ".hidden/x",
      "console",       "com10",
      "COM0.txt",      "lpt",
      "報告/文件.txt", std::string(400, 'x'),
      "a/.trelm/b",    "x.trelmsync-part",
  };
  for (const auto& p : accepted) {
    auto r = CleanPath(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(*r, p);
  }
}

TEST(PathTest, ConflictPath) {
  // Local time here is 2026-12-07 03:37: the name must still carry the UTC time.
  veltrane::testing::ScopedTimeZone zone;
  ASSERT_TRUE(zone.LocalDiffersFromUtc());
  const int64_t at = 1796582220000;  // 2026-12-06 18:37:00 UTC
  EXPECT_EQ(ConflictPath("docs/report.txt", "Office Mac", at),
            "docs/report (衝突 Office Mac 2026-12-06 1837).txt");
  EXPECT_EQ(ConflictPath("a.tar.gz", "M", at), "a.tar (衝突 M 2026-12-06 1837).gz");
  EXPECT_EQ(ConflictPath(".env", "M", at), ".env (衝突 M 2026-12-06 1837)");
  EXPECT_EQ(ConflictPath("noext", "", at), "noext (衝突  2026-12-06 1837)");
  // Unsafe characters become "_", the label is trimmed.
  EXPECT_EQ(ConflictPath("x", "  a/b:c\x01\u202E  ", at), "x (衝突 a_b_c__ 2026-12-06 1837)");
  // A label cut at 32 bytes never splits a character.
  std::string han = "機器機器機器機器機器機器";  // 12 characters, 36 bytes
  std::string cut = ConflictPath("f", han, at);
  EXPECT_EQ(cut, "f (衝突 機器機器機器機器機器 2026-12-06 1837)");
  EXPECT_TRUE(CleanPath(cut));
  // Times before 1970 round down.
  EXPECT_EQ(ConflictPath("f", "d", -1), "f (衝突 d 1969-12-31 2359)");
}

TEST(PathTest, PartPathFitsInOneName) {
  std::string han;  // 80 characters of 3 bytes each
  for (int i = 0; i < 80; i++) han += "檔";
  const std::string fits(255 - kPartSuffix.size(), 'a');
  struct Case {
    std::string Path;
    bool Shortened;
  } cases[] = {
      {"x.bin", false},
      {"d/e/x.bin", false},
      {fits, false},
      {fits + "b", true},
      {"sub/" + han + "abcdef.bin", true},  // 250 bytes: the cut falls inside a character
      {std::string(255, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    const std::string part = PartPath(c.Path);
    const size_t slash = c.Path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : c.Path.substr(0, slash + 1);
    ASSERT_TRUE(part.starts_with(dir));
    const std::string name = part.substr(dir.size());
    EXPECT_LE(name.size(), kMaxNameBytes);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(Ignored(name));
    EXPECT_EQ(PartPath(c.Path), part) << "found again after a restart";
    const std::string base = c.Path.substr(dir.size());
    if (!c.Shortened) {
      EXPECT_EQ(name, base + std::string(kPartSuffix));
      continue;
    }
    // The kept beginning is whole characters, so the name is valid UTF-8.
    const std::string stem = name.substr(0, name.size() - kPartSuffix.size());
    EXPECT_TRUE(IsCleanElement(stem)) << stem;
    EXPECT_TRUE(base.starts_with(stem.substr(0, stem.rfind('~'))));
  }
  // Long names that differ only past the kept beginning get part files of their own.
  const std::string a = std::string(250, 'n') + "1", b = std::string(250, 'n') + "2";
  EXPECT_NE(PartPath(a), PartPath(b));
}

TEST(PathTest, Ignored) {
  for (const char* n : {"Thumbs.DB", "X.TMP", "a.tmp", "~$doc.docx", "desktop.ini", ".DS_Store",
                        "f.TrelmSync-Part"}) {
    EXPECT_TRUE(Ignored(n)) << n;
  }
  for (const char* n : {"tmp", "a.tmpx", "thumbs.db.txt", "x~$", ".trelmsync-partx"}) {
    EXPECT_FALSE(Ignored(n)) << n;
  }
}

TEST(EntryTest, ValidAndSameContent) {
  Entry live;
  live.Path = "a.txt";
  live.Size = 3;
  live.Root = pcp::PieceHash("abc");
  live.PieceSize = 1 << 20;
  live.Version = {{"A", 1}};
  EXPECT_TRUE(Valid(live));

  Entry e = live;
  e.Path = "a/../b";
  EXPECT_EQ(Valid(e).error().Text(), "index: path is not a plain relative path");
  e = live;
  e.Version.clear();
  e.Deleted = true;
  EXPECT_EQ(Valid(e).error().Text(), "index: version vector is empty or too large");
  for (int i = 0; i < 65; i++) e.Version["d" + std::to_string(i)] = 1;
  EXPECT_EQ(Valid(e).error().Text(), "index: version vector is empty or too large");
  e.Version.erase("d0");
  EXPECT_TRUE(Valid(e));  // 64 devices, deleted: no content needed
  // A counter a peer could use to make the owner's next edit wrap.
  for (uint64_t n : {kMaxCounter + 1, UINT64_MAX}) {
    e = live;
    e.Version["B"] = n;
    EXPECT_EQ(Valid(e).error().Text(), "index: version vector is empty or too large") << n;
  }
  e.Version["B"] = kMaxCounter;
  EXPECT_TRUE(Valid(e));

  // The piece size is the one the size gives: any other would make holders serve
  // (and requesters reserve) pieces of a size the sender chose.
  for (auto broken :
       {+[](Entry& x) { x.Size = -1; }, +[](Entry& x) { x.Root.pop_back(); },
        +[](Entry& x) { x.PieceSize = (1 << 20) - 1; },
        +[](Entry& x) { x.PieceSize = int64_t{1} << 40; }, +[](Entry& x) { x.PieceSize = 2 << 20; },
        +[](Entry& x) { x.Size = int64_t{3} << 30; }}) {
    e = live;
    broken(e);
    EXPECT_EQ(Valid(e).error().Text(), "index: content description is not valid");
  }

  Entry other = live;
  EXPECT_TRUE(SameContent(live, other));
  other.Size = 4;
  EXPECT_FALSE(SameContent(live, other));
  Entry gone1, gone2;
  gone1.Deleted = gone2.Deleted = true;
  gone2.Root = "whatever";
  EXPECT_TRUE(SameContent(gone1, gone2));
  EXPECT_FALSE(SameContent(gone1, live));
}

TEST(EntryTest, JsonRoundTrip) {
  Entry e;
  e.Path = "dir/\"q\".txt";
  e.Size = 10;
  e.Mtime = -5;
  e.Root = pcp::PieceHash("x");
  e.PieceSize = 1 << 20;
  e.Version = {{"B", 2}, {"A", 1}};
  e.By = "Mac";
  std::string out;
  AppendEntryJson(out, e);
  EXPECT_EQ(out, "{\"path\":\"dir/\\\"q\\\".txt\",\"size\":10,\"mtime\":-5,\"root\":\"" + e.Root +
                     "\",\"pieceSize\":1048576,\"version\":{\"A\":1,\"B\":2},\"by\":\"Mac\"}");
  auto back = DecodeEntry(base::ParseJson(out).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(DecodeEntry(base::ParseJson("{\"size\":\"1\"}").value()));
}

// Permission bits travel as an optional last key: an entry without them reads as
// before (mode 0, not known), and anything beyond rwx bits is refused.
TEST(EntryTest, ModeIsAnOptionalKeyOfPermissionBits) {
  Entry e;
  e.Path = "run.sh";
  e.Size = 1;
  e.Root = pcp::Root({pcp::PieceHash("x")}).value();
  e.PieceSize = 1 << 20;
  e.Version = {{"A", 1}};
  e.Mode = 0755;
  std::string out;
  AppendEntryJson(out, e);
  EXPECT_TRUE(out.ends_with(",\"version\":{\"A\":1},\"mode\":493}")) << out;
  auto back = DecodeEntry(base::ParseJson(out).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(Valid(e));

  out.clear();
  e.Mode = 0;
  AppendEntryJson(out, e);
  EXPECT_EQ(out.find("mode"), std::string::npos);
  EXPECT_EQ(DecodeEntry(base::ParseJson(out).value())->Mode, 0u);
  for (const char* bad : {"{\"mode\":512}", "{\"mode\":-1}", "{\"mode\":\"0755\"}"}) {
    EXPECT_FALSE(DecodeEntry(base::ParseJson(bad).value())) << bad;
  }
  e.Mode = 04755;  // setuid is never carried
  EXPECT_FALSE(Valid(e));
}

}  // namespace
}  // namespace veltrane::index
