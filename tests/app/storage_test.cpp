// Storage settings: the page's view, the offer between devices and its checks.
#include "app/storage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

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
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE(back->Removed);
  EXPECT_EQ(back->Settings.Bucket, "photos");
  EXPECT_EQ(back->Settings.SecretKey, "the-secret");

  // Setting keys match without regard to letter case.
  auto mixed = ParseStorageOffer(
      R"({"t":"cloud-config","updated":5,"EndPoint":"http://127.0.0.1:9","BUCKET":"b",)"
      R"("accesskey":"k","SecretKey":"s"})",
      now);
  ASSERT_TRUE(mixed) << mixed.error().Text();
  EXPECT_EQ(mixed->Settings.Endpoint, "http://127.0.0.1:9");

  struct Case {
    std::string Offer;
    std::string Error;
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
    auto r = ParseStorageOffer(c.Offer, now);
    ASSERT_FALSE(r) << c.Offer;
    EXPECT_EQ(r.error().Text(), c.Error) << c.Offer;
  }
  auto removed = ParseStorageOffer(R"({"t":"cloud-config","updated":5,"removed":true})", now);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->Removed);
}

TEST(CloudOffer, OnlyNewerOffersAreTakenAndOnlyBySharingDevices) {
  Storage s = Filled();  // updated 1000, shared
  s.AdoptedFrom = "rooma";
  EXPECT_TRUE(TakesOffer(std::nullopt, 1));
  EXPECT_TRUE(TakesOffer(s, 1001));
  EXPECT_FALSE(TakesOffer(s, 1000));
  EXPECT_FALSE(TakesOffer(s, 999));
  s.Share = false;
  EXPECT_FALSE(TakesOffer(s, 5000));
}

TEST(CloudOffer, SettingsSavedHereAreNeverReplaced) {
  Storage saved = Filled();
  Storage off;
  off.Removed = true;
  off.Share = true;
  off.Updated = 1000;
  Storage adoptedOff = off;
  adoptedOff.AdoptedFrom = "rooma";
  struct Case {
    std::string Name;
    Storage Current;
    bool Takes;
  } cases[] = {
      {"saved here", saved, false},
      {"switched off here", off, false},
      {"switched off by the room", adoptedOff, true},
  };
  for (const auto& c : cases) EXPECT_EQ(TakesOffer(c.Current, 5000), c.Takes) << c.Name;
}

TEST(CloudOffer, OffersDatedAheadOfTheClockAreRefused) {
  const int64_t now = 1800000000000;
  auto at = [](int64_t t) {
    return R"({"t":"cloud-config","updated":)" + std::to_string(t) + R"(,"removed":true})";
  };
  EXPECT_TRUE(ParseStorageOffer(at(now), now));
  EXPECT_TRUE(ParseStorageOffer(at(now + kOfferSkewMs), now)) << "clocks differ a little";
  EXPECT_FALSE(ParseStorageOffer(at(now + kOfferSkewMs + 1), now));
  EXPECT_FALSE(ParseStorageOffer(at(now + 59 * 60 * 1000), now));
}

TEST(CloudOffer, OfferedEndpointsMustBePublicHTTPS) {
  struct Case {
    std::string Endpoint;
    bool Ok;
  } cases[] = {
      {"https://s3.eu-west-1.amazonaws.com", true},
      {"https://8.8.8.8:9000", true},
      {"https://[2001:db8::1]", true},
      {"http://s3.example.com", false},
      {"ftp://s3.example.com", false},
      {"https://localhost:9000", false},
      {"https://LOCALHOST.", false},
      {"https://x.localhost", false},
      {"https://127.0.0.1:9000", false},
      {"https://127.8.9.10", false},
      {"https://10.1.2.3", false},
      {"https://172.16.0.1", false},
      {"https://172.31.255.255", false},
      {"https://192.168.1.1", false},
      {"https://169.254.169.254", false},
      {"https://100.64.0.1", false},
      {"https://0.0.0.0", false},
      {"https://224.0.0.1", false},
      {"https://2130706433", false},
      {"https://0x7f.1", false},
      {"https://[::1]:9000", false},
      {"https://[::]", false},
      {"https://[fe80::1]", false},
      {"https://[fd00::1]", false},
      {"https://[::ffff:127.0.0.1]", false},
      {"https://[::ffff:192.168.0.1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckOfferedEndpoint(c.Endpoint)), c.Ok) << c.Endpoint;
  }
  EXPECT_TRUE(LocalAddress("172.20.1.1"));
  EXPECT_FALSE(LocalAddress("172.32.0.1"));
  EXPECT_FALSE(LocalAddress("example.com"));
  EXPECT_FALSE(CheckOfferedEndpointResolved("https://name.invalid")) << "a name that is not found";
}

TEST(CloudOffer, ANameOfThisComputerIsRefusedOnceLookedUp) {
  // This computer's own name passes the literal check and resolves to one of its
  // addresses (on loopback in most setups).
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string endpoint = std::string("https://") + name;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, nullptr, &list) != 0) GTEST_SKIP() << "no address for " << name;
  bool local = false;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const void* a =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, a, text, sizeof text)) local = local || LocalAddress(text);
  }
  ::freeaddrinfo(list);
  if (!local) GTEST_SKIP() << name << " has public addresses only";
  EXPECT_TRUE(CheckOfferedEndpoint(endpoint));
  EXPECT_FALSE(CheckOfferedEndpointResolved(endpoint));
}

}  // namespace
}  // namespace veltrane::app
