// Storage settings: the page's view, the offer between devices and its checks.
#include "app/storage.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"

namespace veltrane::app {
namespace {

Storage Filled() {
  Storage s;
  s.Endpoint = "https://s3.eu-west-1.amazonaws.com";
  s.Bucket = "photos";
  s.Prefix = "vt";
  s.AccessKey = "AKIAEXAMPLE12345";
  s.SecretProtected = "secret-file:x";
  s.SecretMachine = true;
  s.Share = true;
  s.Updated = 1000;
  return s;
}

TEST(StorageView, ShowsTheSettingsOnlyWhenConfiguredAndNeverTheSecret) {
  EXPECT_EQ(MaskAccessKey("12345678"), "12345678");
  EXPECT_EQ(MaskAccessKey("123456789"), "1234…6789");

  EXPECT_EQ(StorageView(std::nullopt, false).dump(), R"({"configured":false,"share":true})");
  Storage s = Filled();
  s.Share = false;
  EXPECT_EQ(StorageView(s, false).dump(), R"({"configured":false,"share":false})");
  EXPECT_EQ(StorageView(s, true).dump(),
            R"({"configured":true,"endpoint":"https://s3.eu-west-1.amazonaws.com",)"
            R"("bucket":"photos","prefix":"vt","accessKey":"AKIA…2345","share":false})");
}

TEST(CloudOffer, CarriesTheSettingsOrTheRemovalOfASharedRecordOnly) {
  Storage s = Filled();
  EXPECT_EQ(*CloudOffer(s, "the-secret"),
            R"({"accessKey":"AKIAEXAMPLE12345","bucket":"photos","endpoint":)"
            R"("https://s3.eu-west-1.amazonaws.com","prefix":"vt","region":"",)"
            R"("secretKey":"the-secret","t":"cloud-config","updated":1000})");
  EXPECT_FALSE(CloudOffer(s, std::nullopt));  // a secret that cannot be read
  s.Share = false;
  EXPECT_FALSE(CloudOffer(s, "the-secret"));
  Storage off;
  off.Removed = true;
  off.Share = true;
  off.Updated = 7;
  EXPECT_EQ(*CloudOffer(off, std::nullopt), R"({"removed":true,"t":"cloud-config","updated":7})");
  EXPECT_FALSE(CloudOffer(std::nullopt, std::nullopt));
}

TEST(CloudOffer, ReadsWhatItWritesAndRefusesBadOffers) {
  const int64_t now = 1800000000000;
  Storage s = Filled();
  s.Updated = now;
  auto back = ParseStorageOffer(*CloudOffer(s, "the-secret"), now);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->Removed);
  EXPECT_EQ(back->Settings.Bucket, "photos");
  EXPECT_EQ(back->Settings.SecretKey, "the-secret");

  // Setting keys match without regard to letter case.
  auto mixed = ParseStorageOffer(
      R"({"t":"cloud-config","updated":5,"EndPoint":"http://127.0.0.1:9","BUCKET":"b",)"
      R"("accesskey":"k","SecretKey":"s"})",
      now);
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->Settings.Endpoint, "http://127.0.0.1:9");

  struct Case {
    std::string offer;
    std::string error;
  } cases[] = {
      {"not json", "unreadable storage settings"},
      {R"({"t":"cloud-config","updated":0,"removed":true})", "unreadable storage settings"},
      {R"({"t":"cloud-config","removed":true})", "unreadable storage settings"},
      {R"({"t":"cloud-config","updated":)" + std::to_string(now + 7200000) + R"(,"removed":true})",
       "unreadable storage settings"},
      {R"({"t":"cloud-config","updated":5,"endpoint":"http://example.com","bucket":"b",)"
       R"("accessKey":"k","secretKey":"s"})",
       "endpoint must be an https address"},
      {R"({"t":"cloud-config","updated":5,"endpoint":"https://example.com","bucket":"b"})",
       "endpoint, bucket and both keys are required"},
  };
  for (const auto& c : cases) {
    auto r = ParseStorageOffer(c.offer, now);
    ASSERT_FALSE(r) << c.offer;
    EXPECT_EQ(r.error().text(), c.error) << c.offer;
  }
  auto removed = ParseStorageOffer(R"({"t":"cloud-config","updated":5,"removed":true})", now);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Removed);
}

TEST(CloudOffer, OnlyNewerOffersAreTakenAndOnlyBySharingDevices) {
  Storage s = Filled();  // updated 1000, shared
  EXPECT_TRUE(TakesOffer(std::nullopt, 1));
  EXPECT_TRUE(TakesOffer(s, 1001));
  EXPECT_FALSE(TakesOffer(s, 1000));
  EXPECT_FALSE(TakesOffer(s, 999));
  s.Share = false;
  EXPECT_FALSE(TakesOffer(s, 5000));
}

}  // namespace
}  // namespace veltrane::app
