// Scrub: what leaves the computer in a report.
#include "report/scrub.h"

#include <gtest/gtest.h>

namespace veltrane::report {
namespace {

struct ScrubCase {
  const char* What;
  std::string Text;
  std::vector<std::string> Words;
  std::string Want;
};

TEST(ScrubTest, Table) {
  const std::vector<std::string> none;
  const std::vector<ScrubCase> cases = {
      {"a word of three bytes goes, one of two stays",
       "ann at the pc box",
       {"pc", " box "},
       "ann at the pc <hidden>"},
      {"a device name of two characters is six bytes and goes",
       "from 小明 now",
       {"小明"},
       "from <hidden> now"},
      {"the longer word goes first",
       "in kitchen-2 and kitchen",
       {"kitchen", "kitchen-2"},
       "in <hidden> and <hidden>"},
      {"a path inside an error keeps its file name out of the report",
       R"(msg="cannot read" err="open /home/ann/Veltrane/Photos/passport.jpg: permission denied")",
       {"/home/ann/Veltrane/Photos", "Photos"},
       R"(msg="cannot read" err="open <path> permission denied")"},
      {"a folder path with a blank in it goes whole",
       R"(err="stat /home/ann/My Photos/scan 1.png: no such file")",
       {"/home/ann/My Photos", "My Photos"},
       R"(err="stat <path> 1.png: no such file")"},
      {"tmp paths after = and quote, the character before stays",
       R"(part=/tmp/vt/x.part again "/tmp/other" ~/Users/bob)", none,
       R"(part=<path> again "<path>" <path>)"},
      {"a path not under a user area stays", "/usr/lib/x.so", none, "/usr/lib/x.so"},
      {"drive and network paths", R"(C:\Users\ann\f.txt and \\nas\share\f)", none,
       "<path> and <path>"},
      {"e-mails", "mail ann.lee+x@example.co.uk now", none, "mail <email> now"},
      {"URLs", R"(get "https://origin.example/veltrane/abc?x=1" failed)", none,
       R"(get "<url>" failed)"},
      {"IPv4 with a port", "dial 192.168.1.20:41641 and 10.0.0.1", none, "dial <ip> and <ip>"},
      {"IPv6", "via fe80::1ff:fe23:4567:890a and 2001:db8:0:0:1:0:0:1", none, "via <ip> and <ip>"},
      {"a log time is no address", "time=2026-12-06T18:37:00.123Z", none,
       "time=2026-12-06T18:37:00.123Z"},
      {"attributes that name places keep their name only",
       R"(room=ABCD folder="My Things" key=k1 device=pc peer=7 count=3)", none,
       R"(room=<hidden> folder=<hidden> key=<hidden> device=<hidden> peer=7 count=3)"},
      {"ids of 16 or more letters and digits", "peer=9f3a1c7e5b2d4f60aa file id A1B2C3D4E5F6G7H8I9",
       none, "peer=<id> file id <id>"},
      {"long runs of letters only or digits only stay",
       "abcdefghijklmnopqrst 12345678901234567890 short9a", none,
       "abcdefghijklmnopqrst 12345678901234567890 short9a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scrub(c.Text, c.Words), c.Want) << c.What;
  }
}

}  // namespace
}  // namespace veltrane::report
