// The storage client's XML: refusals, upload ids, completion bodies and the merge
// of our CORS rule into a bucket's configuration.
#include "bucket/xml.h"

#include <gtest/gtest.h>

#include "bucket/core.h"

namespace veltrane::bucket::xml {
namespace {

TEST(ServiceError, DecodesCodeAndMessage) {
  struct Case {
    long Status;
    std::string Body;
    std::string Want;
    base::ErrorKind Kind;
  };
  const Case cases[] = {
      {404,
       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not "
       "exist.</Message><Key>a</Key></Error>",
       "storage answered 404 NoSuchKey: The specified key does not exist.",
       base::ErrorKind::kNotFound},
      {403, "<Error><Code>AccessDenied</Code></Error>",
       "storage answered 403 AccessDenied: ", base::ErrorKind::kOther},
      {500, "<Error><Code>Broken", "storage answered 500", base::ErrorKind::kOther},
      {503, "", "storage answered 503", base::ErrorKind::kOther},
      {400, "not xml at all", "storage answered 400", base::ErrorKind::kOther},
      {404, "", "storage answered 404", base::ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    base::Error e = ServiceError(c.Status, c.Body);
    EXPECT_EQ(e.Text(), c.Want);
    EXPECT_EQ(e.Kind(), c.Kind) << c.Want;
  }
}

TEST(UploadID, DecodedOrEmpty) {
  EXPECT_EQ(DecodeUploadID("<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
                           "2006-03-01/\"><Bucket>b</Bucket><Key>k</Key><UploadId>u-1/2+3</"
                           "UploadId></InitiateMultipartUploadResult>"),
            "u-1/2+3");
  EXPECT_EQ(DecodeUploadID("<InitiateMultipartUploadResult><UploadId></UploadId>"
                           "</InitiateMultipartUploadResult>"),
            "");
  EXPECT_EQ(DecodeUploadID("<InitiateMultipartUploadResult><UploadId>x"), "");
  EXPECT_EQ(DecodeUploadID(""), "");
}

TEST(CompleteBody, PartsInOrderEscaped) {
  std::string body =
      CompleteBody({{.Number = 1, .ETag = "\"a&b<c>\""}, {.Number = 2, .ETag = "\"d\""}});
  EXPECT_EQ(body,
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a&amp;b&lt;c&gt;\"</"
            "ETag></Part><Part><PartNumber>2</PartNumber><ETag>\"d\"</ETag></Part></"
            "CompleteMultipartUpload>");
}

const char kForeign[] =
    "<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<CORSRule><ID>theirs</ID><AllowedMethod>GET</AllowedMethod>"
    "<AllowedOrigin>https://other.example</AllowedOrigin><MaxAgeSeconds>60</MaxAgeSeconds>"
    "</CORSRule>"
    "<CORSRule><AllowedMethod>POST</AllowedMethod><AllowedOrigin>*</AllowedOrigin></CORSRule>"
    "</CORSConfiguration>";

TEST(MergeCORS, KeepsForeignRulesAndReplacesOurs) {
  auto first = MergeCORS(kForeign, OwnRule({"https://a.example"}));
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
  auto second = MergeCORS(**first, OwnRule({"https://b.example", "https://c.example"}));
  ASSERT_TRUE(second && *second);
  EXPECT_NE((*second)->find("xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\""),
            std::string::npos);

  auto rules = DecodeCORS(**second);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 3u);
  const Rule& ours = (*rules)[0];
  EXPECT_EQ(ours.ID, "veltrane");
  EXPECT_EQ(ours.Origins, (std::vector<std::string>{"https://b.example", "https://c.example"}));
  EXPECT_EQ(ours.Methods, (std::vector<std::string>{"GET", "PUT", "HEAD"}));
  EXPECT_EQ(ours.Headers, (std::vector<std::string>{"*"}));
  EXPECT_EQ(ours.Expose, (std::vector<std::string>{"ETag", "Content-Length", "Content-Range"}));
  EXPECT_EQ(ours.MaxAge, 3600);
  EXPECT_EQ((*rules)[1].ID, "theirs");
  EXPECT_EQ((*rules)[1].Origins, (std::vector<std::string>{"https://other.example"}));
  EXPECT_EQ((*rules)[1].MaxAge, 60);
  EXPECT_EQ((*rules)[2].Methods, (std::vector<std::string>{"POST"}));
  EXPECT_EQ((*rules)[2].Origins, (std::vector<std::string>{"*"}));
}

TEST(MergeCORS, NoConfigurationYet) {
  auto merged = MergeCORS("", OwnRule({"https://a.example"}));
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ(**merged,
            "<CORSConfiguration><CORSRule><ID>veltrane</ID><AllowedHeader>*</AllowedHeader>"
            "<AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
            "<AllowedMethod>HEAD</AllowedMethod><AllowedOrigin>https://a.example</AllowedOrigin>"
            "<ExposeHeader>ETag</ExposeHeader><ExposeHeader>Content-Length</ExposeHeader>"
            "<ExposeHeader>Content-Range</ExposeHeader><MaxAgeSeconds>3600</MaxAgeSeconds>"
            "</CORSRule></CORSConfiguration>");
}

TEST(MergeCORS, WithoutOriginsOnlyOursGoes) {
  auto ours = MergeCORS("", OwnRule({"https://a.example"}));
  ASSERT_TRUE(ours && *ours);
  auto onlyOurs = MergeCORS(**ours, OwnRule({}));
  ASSERT_TRUE(onlyOurs);
  EXPECT_FALSE(*onlyOurs);  // nothing remains: the configuration is to be deleted

  auto withForeign = MergeCORS(kForeign, OwnRule({}));
  ASSERT_TRUE(withForeign && *withForeign);
  auto rules = DecodeCORS(**withForeign);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u);
}

TEST(MergeCORS, RefusesWhatDoesNotDecode) {
  for (const char* bad : {"<CORSConfiguration><CORSRule>", "<Other/>", "{\"json\": 1}"}) {
    auto merged = MergeCORS(bad, OwnRule({"https://a.example"}));
    ASSERT_FALSE(merged) << bad;
    EXPECT_EQ(merged.error().Kind(), base::ErrorKind::kInvalid);
  }
}

}  // namespace
}  // namespace veltrane::bucket::xml
