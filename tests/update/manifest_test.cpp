// Version order, version lists and their signatures.
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "update/policy.h"
#include "update/signer.h"
#include "update/version.h"

namespace veltrane::update {
namespace {

TEST(NewerTest, Table) {
  struct Case {
    const char* A;
    const char* B;
    bool Newer;
  } cases[] = {
      {"v1.10.0", "1.9.9", true},
      {"1.9.9", "v1.10.0", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.0-beta", "1.2.0", false},
      {"1.2.1-beta", "1.2.0", true},
      {"1.2.3.4", "1.2.3", false},
      {"1.2.3", "1.2.3.4", true},
      {"0.7.1", "0.7.1", false},
      {"0.8", "0.7.9", true},
      {"2", "1.99.99", true},
      {"x.1.0", "0.0.9", true},
      {"vv1.0.0", "0.0.1", false},
      {"", "0.0.0", false},
      {"1.0.0", "", true},
      {"1.0.+1", "1.0.0", false},
      {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.A, c.B), c.Newer) << c.A << " vs " << c.B;
  }
}

TEST(PolicyTest, WhenUpdatesAreOff) {
  const std::vector<std::string> packages = {"/usr/", "/opt/"};
  struct Case {
    const char* Version;
    bool Profile, Test;
    const char* Exe;
    Availability Want;
  } cases[] = {
      {"0.7.1", false, false, "/home/a/.local/bin/veltrane", Availability::kOn},
      {"0.7.1-dev", false, true, "/home/a/.local/bin/veltrane", Availability::kDevelopment},
      {"0.7.1", true, false, "/home/a/.local/bin/veltrane", Availability::kProfile},
      {"0.7.1", true, true, "/home/a/.local/bin/veltrane", Availability::kOn},
      {"0.7.1", false, false, "/usr/bin/veltrane", Availability::kPackage},
      {"0.7.1", true, true, "/opt/veltrane/veltrane", Availability::kPackage},
      {"0.7.1", false, false, "/usrlocal/veltrane", Availability::kOn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdatesFor(c.Version, c.Profile, c.Test, c.Exe, packages), c.Want) << c.Exe;
  }
}

TEST(ManifestTest, NamesTheBuildTarget) {
  EXPECT_EQ(ManifestFor("darwin", "arm64"), "veltrane-manifest-darwin-arm64.json");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(ManifestFor(), "veltrane-manifest-linux-amd64.json");
#endif
}

TEST(ManifestTest, DecodesCompleteListsOnly) {
  const std::string sha(64, 'a');
  auto list = [&](base::Json patch) {
    base::Json j = {
        {"version", "0.8.0"}, {"file", "veltrane-0.8.0"}, {"size", 10}, {"sha256", sha}};
    j.merge_patch(patch);
    return j.dump();
  };
  auto m = DecodeManifest(list({{"signature", "c2ln"}}));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Version, "0.8.0");
  EXPECT_EQ(m->File, "veltrane-0.8.0");
  EXPECT_EQ(m->Size, 10);
  EXPECT_EQ(m->Sha256, sha);
  EXPECT_EQ(m->Signature, "c2ln");

  const base::Json incomplete[] = {
      {{"version", ""}},
      {{"version", nullptr}},
      {{"file", "a/b"}},
      {{"file", "a\\b"}},
      {{"file", ""}},
      {{"size", 0}},
      {{"size", -5}},
      {{"sha256", sha.substr(1)}},
      {{"sha256", sha + "a"}},
      {{"version", "1.0\n2.0"}},
      {{"file", "x\ny"}},
      {{"sha256", sha.substr(2) + "\n0"}},
      {{"sha256", std::string(64, 'g')}},
  };
  for (const auto& patch : incomplete) {
    auto bad = DecodeManifest(list(patch));
    ASSERT_FALSE(bad) << patch.dump();
    EXPECT_EQ(bad.error().Text(), "the version list is incomplete") << patch.dump();
  }
  for (std::string body :
       {list({{"size", "10"}}), std::string("{\"version\":"), std::string("[]")}) {
    auto bad = DecodeManifest(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_NE(bad.error().Text(), "the version list is incomplete") << body;
  }
}

TEST(ManifestTest, SignedTextIsSixLines) {
  Manifest m{"0.8.0", "veltrane-0.8.0", 123, std::string(32, 'A') + std::string(32, 'f'), ""};
  EXPECT_EQ(
      SignedText("veltrane-manifest-linux-amd64.json", m),
      "veltrane-update-manifest-1\nveltrane-manifest-linux-amd64.json\n0.8.0\nveltrane-0.8.0\n"
      "123\n" +
          std::string(32, 'a') + std::string(32, 'f') + "\n");
}

TEST(ManifestTest, OnlyThePublishersSignatureOverTheseFieldsCounts) {
  testing::Signer publisher(1), other(2);
  const std::string name = "veltrane-manifest-linux-amd64.json";
  Manifest m = publisher.Signed({"0.8.0", "veltrane-0.8.0", 123, std::string(64, 'b'), ""}, name);
  EXPECT_TRUE(VerifyManifest(m, name, publisher.PublicKey()));
  // The digest in capitals is the same digest.
  Manifest upper = m;
  upper.Sha256 = std::string(64, 'B');
  EXPECT_TRUE(VerifyManifest(upper, name, publisher.PublicKey()));

  auto refused = [&](const Manifest& x, const std::string& as, const std::string& key) {
    auto st = VerifyManifest(x, as, key);
    return !st && st.error().Text() == "the version list is not signed by the publisher";
  };
  EXPECT_TRUE(refused(m, name, other.PublicKey()));
  EXPECT_TRUE(refused(m, "veltrane-manifest-darwin-amd64.json", publisher.PublicKey()));
  Manifest changed = m;
  changed.Version = "0.8.1";
  EXPECT_TRUE(refused(changed, name, publisher.PublicKey()));
  changed = m;
  changed.File = "veltrane-0.8.1";
  EXPECT_TRUE(refused(changed, name, publisher.PublicKey()));
  changed = m;
  changed.Size = 124;
  EXPECT_TRUE(refused(changed, name, publisher.PublicKey()));
  changed = m;
  changed.Sha256 = std::string(63, 'b') + "c";
  EXPECT_TRUE(refused(changed, name, publisher.PublicKey()));
  for (std::string sig : {std::string(), std::string("not base64!"), base::StdEncode("short"),
                          other.Sign(SignedText(name, m))}) {
    changed = m;
    changed.Signature = sig;
    EXPECT_TRUE(refused(changed, name, publisher.PublicKey())) << sig;
  }
  auto nokey = VerifyManifest(m, name, "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Text(), "no publisher key is built into this program");
}

TEST(ManifestTest, TheKeyComesFromTheEnvironmentOnlyInTestMode) {
  testing::Signer testKey(3);
  ::setenv("VELTRANE_UPDATE_KEY", base::StdEncode(testKey.PublicKey()).c_str(), 1);
  EXPECT_EQ(PublisherKey(true), testKey.PublicKey());
  std::string builtIn = PublisherKey(false);
  EXPECT_NE(builtIn, testKey.PublicKey());
  EXPECT_EQ(builtIn.size(), 32u);
  ::setenv("VELTRANE_UPDATE_KEY", "not a key", 1);
  EXPECT_EQ(PublisherKey(true), "");
  ::unsetenv("VELTRANE_UPDATE_KEY");
  EXPECT_EQ(PublisherKey(true), builtIn);
}

}  // namespace
}  // namespace veltrane::update
