// Signing and settings of the storage client: percent-encoding, canonical query,
// New's normalisation, and signatures compared with botocore's signer.
#include "bucket/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bucket/client.h"
#include "bucket/core.h"
#include "bucket/endpoint.h"

namespace veltrane::bucket {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

system_clock::time_point At(std::chrono::year_month_day day, std::chrono::seconds sinceMidnight) {
  return system_clock::time_point(sys_days(day)) + sinceMidnight;
}

const system_clock::time_point kT1 =
    At(std::chrono::year(2026) / 12 / 15, 9h + 30min);                         // 20261215T093000Z
const system_clock::time_point kT2 = At(std::chrono::year(2027) / 1 / 1, 5s);  // 20270101T000005Z

TEST(UriEncode, Table) {
  struct Case {
    std::string In;
    bool KeepSlash;
    std::string Want;
  };
  const Case cases[] = {
      {"abcXYZ019-._~", false, "abcXYZ019-._~"},
      {"", true, ""},
      {"a b", true, "a%20b"},
      {"a+b", true, "a%2Bb"},
      {"\xc3\xa9\xe6\x96\x87", true, "%C3%A9%E6%96%87"},
      {"a/b/", true, "a/b/"},
      {"a/b/", false, "a%2Fb%2F"},
      {"!*'();:@&=$,?#[]%", true, "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%3F%23%5B%5D%25"},
      {std::string("\x00\xff", 2), true, "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sigv4::UriEncode(c.In, c.KeepSlash), c.Want) << c.In;
  }
}

TEST(CanonicalQuery, Table) {
  struct Case {
    sigv4::Params In;
    std::string Want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"uploads", ""}}, "uploads="},
      {{{"cors", ""}}, "cors="},
      {{{"uploadId", "a/b+c d"}, {"partNumber", "2"}}, "partNumber=2&uploadId=a%2Fb%2Bc%20d"},
      {{{"a", "2"}, {"a", "1"}, {"A", "3"}}, "A=3&a=1&a=2"},
      // Sorted as encoded: "%C3%A9" comes before "z".
      {{{"z", "1"}, {"\xc3\xa9", "2"}}, "%C3%A9=2&z=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sigv4::CanonicalQuery(c.In), c.Want) << c.Want;
  }
}

TEST(AmzDate, DigitsOnlyInUtc) {
  EXPECT_EQ(sigv4::AmzDate(kT1 + 999ms), "20261215T093000Z");
  EXPECT_EQ(sigv4::AmzDate(kT2), "20270101T000005Z");
}

TEST(New, NormalisesAndDerives) {
  struct Case {
    std::string Endpoint, Region, Bucket, Prefix;
    std::string WantEndpoint, WantRegion, WantPrefix;
    bool WantVirtual;
  };
  const Case cases[] = {
      {"s3.eu-west-1.amazonaws.com", "", "photos", "", "https://s3.eu-west-1.amazonaws.com",
       "eu-west-1", "", true},
      {"s3.eu-west-1.amazonaws.com", "", "my.photos", "", "https://s3.eu-west-1.amazonaws.com",
       "eu-west-1", "", false},
      {"  https://s3.amazonaws.com//  ", "", " photos ", " /a/b/ ", "https://s3.amazonaws.com",
       "us-east-1", "a/b", true},
      {"https://s3.eu-west-1.amazonaws.com", "us-west-2", "photos", "",
       "https://s3.eu-west-1.amazonaws.com", "us-west-2", "", true},
      {"https://bucket.s3.eu-west-1.amazonaws.com", "", "photos", "",
       "https://bucket.s3.eu-west-1.amazonaws.com", "us-east-1", "", true},
      {"https://s3.amazonaws.com.example.net", "", "photos", "",
       "https://s3.amazonaws.com.example.net", "auto", "", false},
      {"https://minio.example.com:9000/base/", "", "photos", "//x//",
       "https://minio.example.com:9000/base", "auto", "x", false},
      {"http://localhost:9000", "", "photos", "", "http://localhost:9000", "auto", "", false},
      {"HTTP://127.0.0.1", "", "photos", "", "HTTP://127.0.0.1", "auto", "", false},
      {"http://[::1]:4568", "", "photos", "", "http://[::1]:4568", "auto", "", false},
  };
  for (const auto& c : cases) {
    auto client = Client::New(Config{.Endpoint = c.Endpoint,
                                     .Region = c.Region,
                                     .Bucket = c.Bucket,
                                     .Prefix = c.Prefix,
                                     .AccessKey = " AK ",
                                     .SecretKey = "\tSK\n"});
    ASSERT_TRUE(client) << c.Endpoint << ": " << client.error().Text();
    const Config& got = (*client)->Configuration();
    EXPECT_EQ(got.Endpoint, c.WantEndpoint) << c.Endpoint;
    EXPECT_EQ(got.Region, c.WantRegion) << c.Endpoint;
    EXPECT_EQ(got.Prefix, c.WantPrefix) << c.Endpoint;
    EXPECT_EQ(got.Bucket, c.Bucket == " photos " ? "photos" : c.Bucket);
    EXPECT_EQ(got.AccessKey, "AK");
    EXPECT_EQ(got.SecretKey, "SK");
    EXPECT_EQ((*client)->VirtualHost(), c.WantVirtual) << c.Endpoint;
  }
}

TEST(New, Refusals) {
  const std::string kHttps = "endpoint must be an https address";
  const std::string kMissing = "endpoint, bucket and both keys are required";
  struct Case {
    Config Cfg;
    std::string Want;
  };
  auto cfg = [](std::string endpoint, std::string bucket, std::string access, std::string secret) {
    return Config{.Endpoint = std::move(endpoint),
                  .Region = "",
                  .Bucket = std::move(bucket),
                  .Prefix = "",
                  .AccessKey = std::move(access),
                  .SecretKey = std::move(secret)};
  };
  const Case cases[] = {
      {cfg("http://example.com", "b", "a", "s"), kHttps},
      {cfg("http://127.0.0.2:9000", "b", "a", "s"), kHttps},
      {cfg("ftp://example.com", "b", "a", "s"), kHttps},
      {cfg("https://", "b", "a", "s"), kHttps},
      {cfg("https://user@example.com", "b", "a", "s"), kHttps},
      {cfg("https://example.com:99999", "b", "a", "s"), kHttps},
      {cfg("https://exa mple.com", "b", "a", "s"), kHttps},
      {cfg("https://example.com/?x=1", "b", "a", "s"), kHttps},
      // An empty endpoint fails on its address before the missing values.
      {cfg("", "", "", ""), kHttps},
      {cfg("  ", "b", "a", "s"), kHttps},
      {cfg("https://example.com", " ", "a", "s"), kMissing},
      {cfg("https://example.com", "b", "", "s"), kMissing},
      {cfg("https://example.com", "b", "a", " "), kMissing},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.Cfg);
    ASSERT_FALSE(client) << c.Cfg.Endpoint;
    EXPECT_EQ(client.error().Text(), c.Want) << c.Cfg.Endpoint;
  }
}

TEST(Config, Complete) {
  Config c{.Endpoint = "e",
           .Region = "",
           .Bucket = "b",
           .Prefix = "",
           .AccessKey = "a",
           .SecretKey = "s"};
  EXPECT_TRUE(c.Complete());
  c.SecretKey.clear();
  EXPECT_FALSE(c.Complete());
}

TEST(Key, WithAndWithoutPrefix) {
  Config cfg{.Endpoint = "http://localhost:1",
             .Region = "",
             .Bucket = "b",
             .Prefix = "/team/x/",
             .AccessKey = "a",
             .SecretKey = "s"};
  auto with = Client::New(cfg);
  ASSERT_TRUE(with);
  EXPECT_EQ((*with)->Key("f/g.txt"), "team/x/f/g.txt");
  cfg.Prefix = " / ";
  auto without = Client::New(cfg);
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)->Key("f/g.txt"), "f/g.txt");
  // Blanks and slashes mixed at the ends go together: settling is stable.
  cfg.Prefix = "/v /";
  auto mixed = Client::New(cfg);
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)->Key("f"), "v/f");
}

std::string QueryValue(const std::string& url, const std::string& name) {
  size_t q = url.find('?');
  std::string query = url.substr(q + 1);
  size_t at = ("&" + query).find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  std::string rest = query.substr(at + name.size() + 1);
  return rest.substr(0, rest.find('&'));
}

TEST(Presign, ExpiryIsCutToSevenDays) {
  auto client = Client::New(Config{.Endpoint = "https://s3.eu-west-1.amazonaws.com",
                                   .Region = "",
                                   .Bucket = "b",
                                   .Prefix = "",
                                   .AccessKey = "AK",
                                   .SecretKey = "SK"},
                            [] { return kT1; });
  ASSERT_TRUE(client);
  struct Case {
    std::chrono::seconds Validity;
    std::string Want;
  };
  const Case cases[] = {{72h, "259200"}, {24h * 30, "604800"}, {1h, "3600"}, {24h * 7, "604800"}};
  for (const auto& c : cases) {
    std::string link = (*client)->Presign("GET", "k", c.Validity);
    EXPECT_EQ(QueryValue(link, "X-Amz-Expires"), c.Want) << link;
    EXPECT_EQ(QueryValue(link, "X-Amz-SignedHeaders"), "host");
    EXPECT_EQ(QueryValue(link, "X-Amz-Date"), "20261215T093000Z");
    EXPECT_EQ(QueryValue(link, "X-Amz-Credential"),
              "AK%2F20261215%2Feu-west-1%2Fs3%2Faws4_request");
    EXPECT_TRUE(link.starts_with("https://b.s3.eu-west-1.amazonaws.com/k?")) << link;
  }
}

// Where a request goes: what New is given, and what botocore is told about the
// same address independently of our parsing.
struct Site {
  std::string Endpoint, Region, Bucket;  // for New
  std::string Scheme, Host, BasePath;    // for botocore
  std::string WantRegion;
  bool WantVirtual;
};

// clang-format off
const Site kLoopback{"http://127.0.0.1:4568", "", "vt-bucket", "http", "127.0.0.1:4568", "", "auto", false};
const Site kLocalhost{"http://localhost:9000", "", "vt-bucket", "http", "localhost:9000", "", "auto", false};
const Site kIpv6{"http://[::1]:4568", "", "vt", "http", "[::1]:4568", "", "auto", false};
const Site kIreland{"s3.eu-west-1.amazonaws.com", "", "photos",
                    "https", "s3.eu-west-1.amazonaws.com", "", "eu-west-1", true};
const Site kGlobal{"https://s3.amazonaws.com", "", "photos",
                   "https", "s3.amazonaws.com", "", "us-east-1", true};
const Site kOregon{"https://s3.us-west-2.amazonaws.com", "", "photos",
                   "https", "s3.us-west-2.amazonaws.com", "", "us-west-2", true};
const Site kMumbai{"https://s3.ap-south-1.amazonaws.com", "", "photos",
                   "https", "s3.ap-south-1.amazonaws.com", "", "ap-south-1", true};
const Site kDotted{"https://s3.eu-central-1.amazonaws.com", "", "my.bucket",
                   "https", "s3.eu-central-1.amazonaws.com", "", "eu-central-1", false};
const Site kBasePath{"https://storage.example.com/s3/api/", "garage", "vt",
                     "https", "storage.example.com", "/s3/api", "garage", false};
const Site kPort443{"https://storage.example.com:443", "", "vt",
                    "https", "storage.example.com", "", "auto", false};
// clang-format on

// One request signed by us and by botocore.
struct Row {
  std::string Name;
  bucket::Site Site;
  std::string Kind;  // "header" or "presign"
  std::string Method, Key;
  sigv4::Params Params;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Repeat;  // the body is body repeated this many times
  bool UnsignedPayload;
  system_clock::time_point At;
  std::chrono::seconds Expires;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out += s;
  return out;
}

std::vector<Row> Rows() {
  const std::string kMix = "dir one/sub dir/résumé +plus~ 文件.txt";
  const std::string kReserved = "a!*'();:@&=$,?#[]%b/c~d/ e";
  const std::string kUpload = "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA+/=";
  const std::string kComplete =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
      "</CompleteMultipartUpload>";
  // clang-format off
  return {
      {"get, path style on loopback", kLoopback, "header", "GET", "plain.txt", {}, {}, "", 1, false, kT1, 0s},
      {"put, virtual host, spaces, plus and UTF-8 in the key, metadata", kIreland, "header", "PUT", kMix, {},
       {{"Content-Type", "application/octet-stream"}, {"X-Amz-Meta-Root", "abc123"},
        {"x-amz-meta-piece-size", "1048576"}},
       "hello storage", 1, false, kT1, 0s},
      {"head on the global host", kGlobal, "header", "HEAD", "ünïcødé/文件.bin", {}, {}, "", 1, false, kT2, 0s},
      {"delete, reserved characters, dotted bucket", kDotted, "header", "DELETE", kReserved, {}, {}, "", 1,
       false, kT1, 0s},
      {"start of a multipart upload", kOregon, "header", "POST", "big/file.bin", {{"uploads", ""}},
       {{"content-type", "application/octet-stream"}, {"x-amz-meta-root", "r"}}, "", 1, false, kT1, 0s},
      {"part, unsigned payload", kOregon, "header", "PUT", "big/file.bin",
       {{"partNumber", "12"}, {"uploadId", kUpload}}, {}, "part bytes", 1, true, kT1, 0s},
      {"completion", kOregon, "header", "POST", "big/file.bin", {{"uploadId", kUpload}},
       {{"content-type", "application/xml"}}, kComplete, 1, false, kT1, 0s},
      {"cors of the bucket, empty key on a virtual host", kIreland, "header", "PUT", "", {{"cors", ""}},
       {{"content-type", "application/xml"}, {"content-md5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
       "<CORSConfiguration></CORSConfiguration>", 1, false, kT1, 0s},
      {"cors of the bucket, path style", kLocalhost, "header", "GET", "", {{"cors", ""}}, {}, "", 1, false,
       kT2, 0s},
      {"range under a base path, region given", kBasePath, "header", "GET", "a/b.bin", {},
       {{"range", "bytes=10-"}}, "", 1, false, kT1, 0s},
      {"large body", kMumbai, "header", "PUT", "large.bin", {}, {{"content-type", "application/octet-stream"}},
       "0123456789abcdef", 300000, false, kT2, 0s},
      {"header values with inner and outer blanks", kLoopback, "header", "PUT", "m.txt", {},
       {{"content-type", "text/plain"}, {"x-amz-meta-note", "  two  spaces   here "}}, "x", 1, false, kT1, 0s},
      {"query names sorted as encoded", kLoopback, "header", "GET", "q", {{"z", "1"}, {"été", "a/b c"}}, {},
       "", 1, false, kT1, 0s},
      {"default https port left out of the host", kPort443, "header", "GET", "k", {}, {}, "", 1, false, kT1,
       0s},
      {"IPv6 loopback", kIpv6, "header", "GET", "k", {}, {}, "", 1, false, kT1, 0s},
      {"presigned get for 72 hours, virtual host", kIreland, "presign", "GET", kMix, {}, {}, "", 1, false,
       kT1, 72h},
      {"presigned put for an hour, path style", kLocalhost, "presign", "PUT", ".veltrane/incoming/f+1 2", {},
       {}, "", 1, false, kT2, 1h},
      {"presigned get for 72 hours, reserved characters, dotted bucket", kDotted, "presign", "GET",
       kReserved, {}, {}, "", 1, false, kT1, 72h},
      {"presigned put that fixes the length", kIreland, "presign", "PUT", ".veltrane/incoming/f1", {},
       {{"content-length", "1048576"}}, "", 1, false, kT1, 1h},
  };
  // clang-format on
}

nlohmann::json ToJson(const Row& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : r.Headers) headers[k] = v;
  nlohmann::json params = nlohmann::json::array();
  for (const auto& [k, v] : r.Params) params.push_back({k, v});
  nlohmann::json j = {{"kind", r.Kind},
                      {"method", r.Method},
                      {"scheme", r.Site.Scheme},
                      {"host", r.Site.Host},
                      {"basePath", r.Site.BasePath},
                      {"bucket", r.Site.Bucket},
                      {"virtual", r.Site.WantVirtual},
                      {"key", r.Key},
                      {"params", params},
                      {"headers", headers},
                      {"bodyRepeat", {r.Body, r.Repeat}},
                      {"unsigned", r.UnsignedPayload},
                      {"timestamp", sigv4::AmzDate(r.At)},
                      {"region", r.Site.WantRegion},
                      {"access", "AKIDEXAMPLE"},
                      {"secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                      {"expires", r.Expires.count()}};
  return j;
}

// Runs the botocore signer on the rows; its answers in row order.
nlohmann::json Botocore(const std::vector<Row>& rows) {
  nlohmann::json in = nlohmann::json::array();
  for (const auto& r : rows) in.push_back(ToJson(r));
  std::string inPath = ::testing::TempDir() + "/botocore_in.json";
  std::ofstream(inPath) << in.dump();
  std::string cmd =
      std::string("/usr/bin/python3 ") + BUCKET_TEST_DIR + "/botocore_sign.py < " + inPath;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

std::string Header(const base::http::TransportRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.Headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// A link's address and its query pairs, sorted.
std::pair<std::string, std::vector<std::string>> SplitLink(const std::string& link) {
  size_t q = link.find('?');
  std::vector<std::string> pairs;
  std::string query = link.substr(q + 1);
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    pairs.push_back(query.substr(start, amp - start));
    start = amp + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  return {link.substr(0, q), pairs};
}

TEST(Signature, SameAsBotocore) {
  std::vector<Row> rows = Rows();
  nlohmann::json want = Botocore(rows);
  ASSERT_TRUE(want.is_array()) << "botocore signer failed";
  ASSERT_EQ(want.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.Name);
    Config cfg{.Endpoint = r.Site.Endpoint,
               .Region = r.Site.Region,
               .Bucket = r.Site.Bucket,
               .Prefix = "",
               .AccessKey = "AKIDEXAMPLE",
               .SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    auto settled = Settle(cfg);
    ASSERT_TRUE(settled) << settled.error().Text();
    EXPECT_EQ(settled->Config.Region, r.Site.WantRegion);
    EXPECT_EQ(settled->VirtualHost, r.Site.WantVirtual);
    if (r.Kind == "presign") {
      auto client = Client::New(cfg, [at = r.At] { return at; });
      ASSERT_TRUE(client);
      Metadata signedHeaders(r.Headers.begin(), r.Headers.end());
      auto ours = SplitLink((*client)->Presign(r.Method, r.Key, r.Expires, signedHeaders));
      auto theirs = SplitLink(want[i]["url"].get<std::string>());
      EXPECT_EQ(ours.first, theirs.first);
      EXPECT_EQ(ours.second, theirs.second);
      continue;
    }
    Core core(*settled, [at = r.At] { return at; });
    Call call = MakeCall(r.Method, r.Key, r.Params);
    for (const auto& [k, v] : r.Headers) call.Headers[k] = v;  // names as the row has them
    std::string body = Repeat(r.Body, r.Repeat);
    std::string hash =
        r.UnsignedPayload ? std::string(sigv4::kUnsignedPayload) : sigv4::Sha256Hex(body);
    call.PayloadHash = hash;
    base::http::TransportRequest req = core.Prepare(call, r.At);
    EXPECT_EQ(Header(req, "Authorization"), want[i]["authorization"].get<std::string>())
        << "botocore's canonical request:\n"
        << want[i]["canonical"].get<std::string>();
    EXPECT_EQ(Header(req, "X-Amz-Date"), want[i]["amzDate"].get<std::string>());
    EXPECT_EQ(Header(req, "X-Amz-Content-Sha256"), want[i]["contentSha256"].get<std::string>());
  }
}

// The address sent on the wire carries the path exactly as signed.
TEST(Signature, WirePathIsTheSignedPath) {
  Config cfg{.Endpoint = "s3.eu-west-1.amazonaws.com",
             .Region = "",
             .Bucket = "photos",
             .Prefix = "",
             .AccessKey = "AK",
             .SecretKey = "SK"};
  auto settled = Settle(cfg);
  ASSERT_TRUE(settled);
  Core core(*settled, [] { return kT1; });
  base::http::TransportRequest req =
      core.Prepare(MakeCall("PUT", "a b/c+d", {{"partNumber", "1"}, {"uploadId", "x/y"}}), kT1);
  EXPECT_EQ(req.Url,
            "https://photos.s3.eu-west-1.amazonaws.com/a%20b/c%2Bd?partNumber=1&uploadId=x%2Fy");
  // Every signed header but host is sent, in canonical capitalisation.
  EXPECT_EQ(Header(req, "X-Amz-Content-Sha256"), std::string(sigv4::kEmptyPayload));
  EXPECT_EQ(Header(req, "Host"), "<absent>");
}

}  // namespace
}  // namespace veltrane::bucket
