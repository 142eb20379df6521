#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/context.h"
#include "pcp/digest.h"
#include "pcp/hash_file.h"
#include "pcp/piece.h"

namespace veltrane::pcp {
namespace {

constexpr const char* kEmptyHash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";
constexpr const char* kEmptyRoot = "Xfbg4nYTWdMKgnUFjimfzAOBU0VF9Vz0PkGYP11MlFY";

TEST(PieceTest, SizeAndCount) {
  struct Case {
    int64_t Size, Piece, Count;
  } cases[] = {
      {0, 1048576, 1},
      {1, 1048576, 1},
      {1048576, 1048576, 1},
      {1048577, 1048576, 2},
      {2147483648LL, 1048576, 2048},
      {2147483649LL, 1114112, 1928},
      {4LL << 30, 2097152, 2048},
      {1LL << 40, 536870912, 2048},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PieceSize(c.Size), c.Piece) << c.Size;
    EXPECT_EQ(PieceCount(c.Size, c.Piece), c.Count) << c.Size;
    EXPECT_LE(PieceCount(c.Size, PieceSize(c.Size)), kMaxPieces);
  }
}

TEST(DigestTest, WorkedExamples) {
  std::string h = PieceHash("abc");
  EXPECT_EQ(h, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  auto root = Root({h});
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "T4tCwi3TcptRm6b2jS2nzFstYG0F2u1a1RKMwD5sY1g");
  EXPECT_EQ(FileID(*root), "s4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d");

  EXPECT_EQ(PieceHash(""), kEmptyHash);
  auto emptyRoot = Root({PieceHash("")});
  ASSERT_TRUE(emptyRoot);
  EXPECT_EQ(*emptyRoot, kEmptyRoot);
  // The root of no pieces at all is the digest of nothing.
  EXPECT_EQ(Root({}).value(), kEmptyHash);
}

TEST(DigestTest, DecodeErrors) {
  std::string h = PieceHash("x");
  ASSERT_EQ(h.size(), kHashTextSize);
  EXPECT_EQ(Decode(h).value().size(), kDigestSize);
  EXPECT_EQ(Encode(Decode(h).value()), h);

  // 42 and 44 valid characters decode to 31 and 33 bytes.
  for (std::string t : {std::string(42, 'A'), std::string(44, 'A')}) {
    auto d = Decode(t);
    ASSERT_FALSE(d) << t;
    EXPECT_EQ(d.error().Text(), "pcp: hash is not 32 bytes");
  }
  // Characters of the standard alphabet are the decoder's error.
  std::string plus = h;
  plus[3] = '+';
  auto d = Decode(plus);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text(), "pcp: hash is not 32 bytes");
  EXPECT_NE(d.error().Text().find("illegal base64"), std::string::npos);

  auto r = Root({h, plus});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), d.error().Text());
  EXPECT_EQ(FileID("not a root"), "");
  EXPECT_EQ(FileID(std::string(44, 'A')), "");
}

// A reader over a string, handing out at most chunk bytes per call.
ReadFn StringReader(const std::string& data, size_t chunk, size_t* consumed) {
  return [&data, chunk, consumed](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, chunk, data.size() - *consumed});
    std::copy_n(data.data() + *consumed, k, buf);
    *consumed += k;
    return k;
  };
}

TEST(HashReaderTest, PiecesRootAndExactLength) {
  // 2.5 pieces of patterned bytes, handed out in odd-sized chunks.
  std::string data(static_cast<size_t>(kMinPieceSize) * 5 / 2, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + (i >> 12));
  std::string more = data + "trailing bytes that must not be read";

  size_t consumed = 0;
  auto h = HashReader(StringReader(more, 70001, &consumed), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(consumed, data.size());
  EXPECT_EQ(h->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(h->PieceSize, kMinPieceSize);
  ASSERT_EQ(h->Hashes.size(), 3u);
  const size_t p = static_cast<size_t>(kMinPieceSize);
  EXPECT_EQ(h->Hashes[0], PieceHash(std::string_view(data).substr(0, p)));
  EXPECT_EQ(h->Hashes[1], PieceHash(std::string_view(data).substr(p, p)));
  EXPECT_EQ(h->Hashes[2], PieceHash(std::string_view(data).substr(2 * p)));
  EXPECT_EQ(h->Root, Root(h->Hashes).value());

  // A reader that ends early fails, and so does one that errs.
  consumed = 0;
  auto early =
      HashReader(StringReader(data, 1 << 20, &consumed), static_cast<int64_t>(data.size()) + 1);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(base::ErrorKind::kEOF));
  auto failing =
      HashReader([](char*, size_t) -> base::Result<size_t> { return base::Fail("boom"); }, 5);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "boom");
}

TEST(HashFileTest, FileMatchesReaderAndSizeVariant) {
  char dir[] = "/tmp/pcp_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::string data(1500000, 'q');
  data += "abc";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);

  auto whole = HashFile(path);
  ASSERT_TRUE(whole) << whole.error().Text();
  size_t consumed = 0;
  auto reader =
      HashReader(StringReader(data, 1 << 30, &consumed), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(reader);
  EXPECT_EQ(whole->Root, reader->Root);
  EXPECT_EQ(whole->Hashes, reader->Hashes);

  // The observed-size variant describes only the first size bytes.
  auto first = HashFile(path, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Hashes, std::vector<std::string>{PieceHash("qqq")});
  // Asking for more than the file holds fails.
  EXPECT_FALSE(HashFile(path, static_cast<int64_t>(data.size()) + 1));

  // The empty file has one empty piece.
  std::string empty = std::string(dir) + "/e";
  ::close(::open(empty.c_str(), O_WRONLY | O_CREAT, 0600));
  auto e = HashFile(empty);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Hashes, std::vector<std::string>{kEmptyHash});
  EXPECT_EQ(e->Root, kEmptyRoot);

  EXPECT_FALSE(HashFile(std::string(dir) + "/missing"));
  ::unlink(path.c_str());
  ::unlink(empty.c_str());
  ::rmdir(dir);
}

// A large file is hashed in two halves at once: the result is the one a single
// pass gives, from the descriptor's offset, which ends up after the content.
TEST(HashFileTest, ALargeFileHashedInHalvesMatchesOnePass) {
  char dir[] = "/tmp/pcp_testXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/big";
  const std::string prefix = "skip!";
  std::string data(70 * (1 << 20) + 12345, '\0');
  uint32_t x = 1;
  for (auto& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, prefix.data(), prefix.size()), static_cast<ssize_t>(prefix.size()));
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  size_t consumed = 0;
  auto one = HashReader(StringReader(data, 1 << 20, &consumed), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(one);
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(prefix.size()), SEEK_SET), 5);
  auto halves = HashFd(fd, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(halves) << halves.error().Text();
  EXPECT_EQ(halves->Hashes, one->Hashes);
  EXPECT_EQ(halves->Root, one->Root);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(prefix.size() + data.size()));

  // More than the file holds: the end shows in the second half.
  ASSERT_EQ(::lseek(fd, static_cast<off_t>(prefix.size()), SEEK_SET), 5);
  auto longer = HashFd(fd, static_cast<int64_t>(data.size()) + 1);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Kind(), base::ErrorKind::kEOF);
  // A cancelled hash stops with the context's error.
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_FALSE(HashFd(fd, static_cast<int64_t>(data.size()), ctx.get()));

  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace veltrane::pcp
