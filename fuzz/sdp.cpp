// What a peer sends through signalling for the WebRTC layer: session descriptions,
// trickled ICE candidate lines, and the ICE server URLs the origin hands out. A
// description that parses must read back the same once written as ours is; every
// candidate taken must pass the checks that decide which candidates get
// connectivity checks, also after an mDNS name in it is replaced by an address.
#include "rtc/sdp.h"

#include <string>

#include "check.h"
#include "rtc/ice_url.h"
#include "rtc/remote_candidates.h"

namespace {

using namespace veltrane;

void Candidate(const std::string& line) {
  auto again = rtc::CandidateLine(line);
  FUZZ_CHECK(again && *again == line);
  FUZZ_CHECK(!rtc::CandidateType(line).empty());
  (void)rtc::TakeRemoteCandidate(line, 0);
  FUZZ_CHECK(!rtc::TakeRemoteCandidate(line, rtc::kMaxRemoteCandidates));
  std::string name = rtc::MdnsCandidateName(line, 0);
  FUZZ_CHECK(rtc::MdnsCandidateName(line, rtc::kMaxRemoteCandidates).empty());
  if (name.empty()) return;
  // The line as the lookup's answer makes it: taken, and still a candidate line.
  for (const char* address : {"192.0.2.7", "2001:db8::7"}) {
    std::string resolved = rtc::WithAddress(line, address);
    FUZZ_CHECK(rtc::TakeRemoteCandidate(resolved, 0));
    auto parsed = rtc::CandidateLine(resolved);
    FUZZ_CHECK(parsed && rtc::CandidateType(*parsed) == rtc::CandidateType(line));
  }
}

void Description(std::string_view text) {
  auto r = rtc::ParseDescription(text);
  if (!r) return;
  for (const auto& c : r->Candidates) Candidate(c);
  rtc::LocalSession s;
  s.IceUfrag = r->IceUfrag;
  s.IcePwd = r->IcePwd;
  s.Fingerprint = r->Fingerprint;
  s.Setup = r->Setup;
  s.Mid = r->Mid;
  s.LegacySctp = r->LegacySctp;
  s.SctpPort = r->SctpPort;
  s.MaxMessageSize = r->MaxMessageSize;
  s.Candidates = r->Candidates;
  s.EndOfCandidates = r->EndOfCandidates;
  std::string built = rtc::BuildDescription(s);
  // Our own descriptions hold a few candidates; one filled up to the limit with
  // them may pass it once our lines are added.
  if (built.size() > rtc::kMaxDescriptionBytes) return;
  auto again = rtc::ParseDescription(built);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->IceUfrag == r->IceUfrag && again->IcePwd == r->IcePwd);
  FUZZ_CHECK(again->Fingerprint == r->Fingerprint && again->Setup == r->Setup);
  FUZZ_CHECK(again->Mid == r->Mid && again->MlineIndex == 0);
  FUZZ_CHECK(again->LegacySctp == r->LegacySctp && again->SctpPort == r->SctpPort);
  FUZZ_CHECK(again->MaxMessageSize == r->MaxMessageSize);
  FUZZ_CHECK(again->Candidates == r->Candidates);
  FUZZ_CHECK(again->EndOfCandidates == r->EndOfCandidates);
}

void IceUrl(std::string_view text) {
  auto u = rtc::ParseIceUrl(text);
  if (!u) return;
  FUZZ_CHECK(!u->Host.empty() && u->Port > 0 && u->Port <= 65535);
  FUZZ_CHECK(u->Transport == "udp" || u->Transport == "tcp");
  // An unbracketed host may hold anything but "?"; one with both ":" and "]" has no
  // written form that reads back (and names nothing that resolves).
  if (u->Host.find(':') != std::string::npos && u->Host.find(']') != std::string::npos) return;
  std::string host = u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host;
  auto again = rtc::ParseIceUrl(u->Scheme + "://" + host + ":" + std::to_string(u->Port) +
                                "?transport=" + u->Transport);
  FUZZ_CHECK(again && again->Scheme == u->Scheme && again->Host == u->Host &&
             again->Port == u->Port && again->Transport == u->Transport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Description(text);
  if (auto c = rtc::CandidateLine(text)) Candidate(*c);
  IceUrl(text);
  return 0;
}
