#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/ice_url.h"

namespace veltrane::rtc {
namespace {

// The shape a browser offers for a data-channel-only session.
const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:930789411 1 udp 2122194687 127.0.0.1 55127 typ host generation 0\r\n"
    "a=ice-ufrag:dhKA\r\n"
    "a=ice-pwd:ZAm4IhDK9gLCONfuFxYboZ2v\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "69:EC:19:76:B4:E0:05:CF:CE:EA:20:BB:A9:C3:B2:FE:E0:CB:2E:AD:AC:97:E4:9E:1E:AC:CA:07:AC:36:12:"
    "E8\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The older form: SCTP port in the media line, sctpmap, session-level credentials.
const char* kLegacyOffer =
    "v=0\n"
    "o=- 3795 3795 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=ice-ufrag:abcd\n"
    "a=ice-pwd:0123456789abcdefghijkl\n"
    "a=fingerprint:SHA-256 "
    "69:ec:19:76:B4:E0:05:CF:CE:EA:20:BB:A9:C3:B2:FE:E0:CB:2E:AD:AC:97:E4:9E:1E:AC:CA:07:AC:36:12:"
    "E8\n"
    "m=application 41000 DTLS/SCTP 5000\n"
    "c=IN IP4 127.0.0.1\n"
    "a=mid:data\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\n"
    "a=candidate:1 1 UDP 2130706431 127.0.0.1 41000 typ host\n"
    "a=end-of-candidates\n"
    "a=setup:actpass\n";

TEST(Sdp, ReadsBothDataSectionForms) {
  auto b = ParseDescription(kBrowserOffer);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->IceUfrag, "dhKA");
  EXPECT_EQ(b->Mid, "0");
  EXPECT_FALSE(b->LegacySctp);
  EXPECT_EQ(b->MaxMessageSize, 262144u);
  ASSERT_EQ(b->Candidates.size(), 1u);
  EXPECT_EQ(CandidateType(b->Candidates[0]), "host");
  EXPECT_FALSE(b->EndOfCandidates);

  auto l = ParseDescription(kLegacyOffer);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->LegacySctp);
  EXPECT_EQ(l->SctpPort, 5000);
  EXPECT_EQ(l->Mid, "data");
  EXPECT_EQ(l->IcePwd, "0123456789abcdefghijkl");
  EXPECT_EQ(l->Fingerprint, b->Fingerprint);  // case of the hex digits does not matter
  EXPECT_EQ(l->MaxMessageSize, kDefaultMaxMessageSize);
  EXPECT_TRUE(l->EndOfCandidates);
}

TEST(Sdp, OurDescriptionsReadBack) {
  for (bool legacy : {false, true}) {
    LocalSession s;
    s.SessionID = 42;
    s.IceUfrag = "uf12";
    s.IcePwd = "0123456789012345678901";
    s.Fingerprint = ParseDescription(kBrowserOffer)->Fingerprint;
    s.Setup = "active";
    s.Mid = "data";
    s.LegacySctp = legacy;
    s.Candidates = {"candidate:1 1 UDP 2015364095 127.0.0.1 51907 typ host"};
    s.EndOfCandidates = true;
    std::string text = BuildDescription(s);
    EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
    auto r = ParseDescription(text);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->LegacySctp, legacy);
    EXPECT_EQ(r->Setup, "active");
    EXPECT_EQ(r->Mid, "data");
    EXPECT_EQ(r->Candidates, s.Candidates);
    EXPECT_TRUE(r->EndOfCandidates);
  }
}

TEST(Sdp, RefusesWhatItCannotUse) {
  std::string good = kBrowserOffer;
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::vector<std::string> bad = {
      "",
      "hello",
      std::string(70000, 'v'),
      with("v=0", "v=1"),
      with("a=ice-ufrag:dhKA", "a=ice-ufrag:"),
      with("a=ice-pwd:ZAm4IhDK9gLCONfuFxYboZ2v", "a=ice-pwd:short"),
      with("sha-256 69:EC", "sha-256 69EC"),
      with("a=setup:actpass", "a=setup:sideways"),
      with("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
      with("a=sctp-port:5000", "a=sctp-port:70000"),
      with("a=max-message-size:262144", "a=max-message-size:-1"),
      with("typ host", "host"),
      with("a=mid:0", "x"),
  };
  for (const auto& s : bad) EXPECT_FALSE(ParseDescription(s)) << s.substr(0, 200);
}

TEST(Sdp, CandidateLines) {
  EXPECT_EQ(*CandidateLine("a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r"),
            "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  EXPECT_EQ(CandidateType("candidate:1 1 udp 1 127.0.0.1 9 typ relay raddr 1.2.3.4 rport 5"),
            "relay");
  for (auto s :
       {"", "candidate:", "candidate:1 1 udp 1 127.0.0.1 9 host",
        "x=candidate:1 1 udp 1 a 9 typ host", "candidate:1 1 udp 1 127.0.0.1 9 typ host\x01"}) {
    EXPECT_FALSE(CandidateLine(s)) << s;
  }
}

TEST(IceUrlTest, Forms) {
  struct Case {
    const char* Url;
    const char* Scheme;
    const char* Host;
    int Port;
    const char* Transport;
  } cases[] = {
      {"stun:127.0.0.1", "stun", "127.0.0.1", 3478, "udp"},
      {"stun:example.org:19302", "stun", "example.org", 19302, "udp"},
      {"turn:127.0.0.1:3478?transport=tcp", "turn", "127.0.0.1", 3478, "tcp"},
      {"turns:relay.example.org", "turns", "relay.example.org", 5349, "tcp"},
      {"turn:[::1]:53?transport=udp", "turn", "::1", 53, "udp"},
  };
  for (auto c : cases) {
    auto u = ParseIceUrl(c.Url);
    ASSERT_TRUE(u) << c.Url;
    EXPECT_EQ(u->Scheme, c.Scheme);
    EXPECT_EQ(u->Host, c.Host);
    EXPECT_EQ(u->Port, c.Port);
    EXPECT_EQ(u->Transport, c.Transport);
  }
  for (auto bad :
       {"", "http://x", "stun:", "turn:host:0", "turn:host:99999", "turn:host?transport=sctp",
        "turn:[::1", "stun:host:12a", "turn:[[]:", "stun:a]b", "stun:a b"}) {
    EXPECT_FALSE(ParseIceUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrane::rtc
