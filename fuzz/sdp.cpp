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
  for (const auto& c : r->candidates) Candidate(c);
  rtc::LocalSession s;
  s.ice_ufrag = r->ice_ufrag;
  s.ice_pwd = r->ice_pwd;
  s.fingerprint = r->fingerprint;
  s.setup = r->setup;
  s.mid = r->mid;
  s.legacy_sctp = r->legacy_sctp;
  s.sctp_port = r->sctp_port;
  s.max_message_size = r->max_message_size;
  s.candidates = r->candidates;
  s.end_of_candidates = r->end_of_candidates;
  std::string built = rtc::BuildDescription(s);
  // Our own descriptions hold a few candidates; one filled up to the limit with
  // them may pass it once our lines are added.
  if (built.size() > rtc::kMaxDescriptionBytes) return;
  auto again = rtc::ParseDescription(built);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ice_ufrag == r->ice_ufrag && again->ice_pwd == r->ice_pwd);
  FUZZ_CHECK(again->fingerprint == r->fingerprint && again->setup == r->setup);
  FUZZ_CHECK(again->mid == r->mid && again->mline_index == 0);
  FUZZ_CHECK(again->legacy_sctp == r->legacy_sctp && again->sctp_port == r->sctp_port);
  FUZZ_CHECK(again->max_message_size == r->max_message_size);
  FUZZ_CHECK(again->candidates == r->candidates);
  FUZZ_CHECK(again->end_of_candidates == r->end_of_candidates);
}

void IceUrl(std::string_view text) {
  auto u = rtc::ParseIceUrl(text);
  if (!u) return;
  FUZZ_CHECK(!u->host.empty() && u->port > 0 && u->port <= 65535);
  FUZZ_CHECK(u->transport == "udp" || u->transport == "tcp");
  // An unbracketed host may hold anything but "?"; one with both ":" and "]" has no
  // written form that reads back (and names nothing that resolves).
  if (u->host.find(':') != std::string::npos && u->host.find(']') != std::string::npos) return;
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  auto again = rtc::ParseIceUrl(u->scheme + "://" + host + ":" + std::to_string(u->port) +
                                "?transport=" + u->transport);
  FUZZ_CHECK(again && again->scheme == u->scheme && again->host == u->host &&
             again->port == u->port && again->transport == u->transport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  Description(text);
  if (auto c = rtc::CandidateLine(text)) Candidate(*c);
  IceUrl(text);
  return 0;
}
