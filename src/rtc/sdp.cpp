#include "rtc/sdp.h"

#include <cctype>
#include <cstdlib>

#include "base/text.h"

namespace veltrane::rtc {

namespace {

std::unexpected<base::Error> Bad(const std::string& what) {
  return base::Fail("rtc: " + what, base::ErrorKind::kInvalid);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : Split(s, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// ICE credentials: 4-256 ice-chars (ALPHA / DIGIT / "+" / "/").
bool IceChars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

bool Fingerprint(std::string_view s) {
  // 32 hex pairs separated by ':'.
  if (s.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

struct Attrs {
  std::string Ufrag, Pwd, Fingerprint, FingerprintAlg, Setup;
  bool IceLite = false;
};

// Applies one attribute line (without "a=") to attrs; false for lines it ignores.
void ApplyCommon(std::string_view name, std::string_view value, Attrs& a) {
  if (name == "ice-ufrag") {
    a.Ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    a.Pwd = std::string(value);
  } else if (name == "ice-lite") {
    a.IceLite = true;
  } else if (name == "fingerprint") {
    auto w = Words(value);
    if (w.size() == 2) {
      std::string alg = base::Lower(w[0]);
      if (alg == "sha-256") {
        a.FingerprintAlg = alg;
        a.Fingerprint = std::string(w[1]);
        for (auto& c : a.Fingerprint)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (a.Fingerprint.empty()) {
        a.FingerprintAlg = alg;
      }
    }
  } else if (name == "setup") {
    a.Setup = std::string(value);
  }
}

}  // namespace

base::Result<std::string> CandidateLine(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.substr(0, 2) == "a=") t.remove_prefix(2);
  if (t.substr(0, 10) != "candidate:" || t.size() > 1024) return Bad("not a candidate line");
  auto w = Words(t);
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  if (w.size() < 8 || w[6] != "typ") return Bad("malformed candidate");
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20) return Bad("malformed candidate");
  }
  return std::string(t);
}

std::string CandidateType(std::string_view line) {
  auto w = Words(line);
  for (size_t i = 0; i + 1 < w.size(); i++) {
    if (w[i] == "typ") return std::string(w[i + 1]);
  }
  return "";
}

base::Result<RemoteSession> ParseDescription(std::string_view sdp) {
  if (sdp.empty()) return Bad("empty session description");
  if (sdp.size() > kMaxDescriptionBytes) return Bad("session description too large");
  if (sdp.substr(0, 4) != "v=0\r" && sdp.substr(0, 4) != "v=0\n") {
    return Bad("session description does not start with v=0");
  }
  Attrs session, media;
  RemoteSession out;
  int mline = -1;      // index of the current media section
  bool inApp = false;  // inside the chosen application section
  bool found = false;
  for (auto raw : Split(sdp, '\n')) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return Bad("malformed line in session description");
    char kind = line[0];
    std::string_view body = line.substr(2);
    if (kind == 'm') {
      mline++;
      inApp = false;
      auto w = Words(body);
      if (w.size() < 4) return Bad("malformed media line");
      if (w[0] != "application") continue;
      if (found) continue;  // only the first data section is used
      uint64_t port = 0;
      if (!ParseUint(w[1], port) || port == 0) continue;  // a rejected section
      if (w[2] == "UDP/DTLS/SCTP" || w[2] == "TCP/DTLS/SCTP") {
        if (w[3] != "webrtc-datachannel") return Bad("unsupported data section format");
        out.LegacySctp = false;
      } else if (w[2] == "DTLS/SCTP") {
        uint64_t sctp = 0;
        if (!ParseUint(w[3], sctp) || sctp == 0 || sctp > 65535) return Bad("malformed SCTP port");
        out.LegacySctp = true;
        out.SctpPort = static_cast<int>(sctp);
      } else {
        return Bad("unsupported data section transport");
      }
      inApp = true;
      found = true;
      out.MlineIndex = mline;
      continue;
    }
    if (kind != 'a') continue;
    std::string_view name = body, value;
    if (auto colon = body.find(':'); colon != std::string_view::npos) {
      name = body.substr(0, colon);
      value = Trim(body.substr(colon + 1));
    }
    if (mline < 0) {
      ApplyCommon(name, value, session);
      continue;
    }
    if (!inApp) continue;
    ApplyCommon(name, value, media);
    if (name == "mid") {
      out.Mid = std::string(value);
    } else if (name == "sctp-port") {
      uint64_t p = 0;
      if (!ParseUint(value, p) || p == 0 || p > 65535) return Bad("malformed SCTP port");
      out.SctpPort = static_cast<int>(p);
    } else if (name == "max-message-size") {
      uint64_t m = 0;
      if (!ParseUint(value, m)) return Bad("malformed max-message-size");
      out.MaxMessageSize = m;
    } else if (name == "candidate") {
      auto c = CandidateLine(body);
      if (!c) return base::Fail(c.error());
      out.Candidates.push_back(std::move(*c));
    } else if (name == "end-of-candidates") {
      out.EndOfCandidates = true;
    }
  }
  if (!found) return Bad("no data channel section in session description");
  out.IceUfrag = !media.Ufrag.empty() ? media.Ufrag : session.Ufrag;
  out.IcePwd = !media.Pwd.empty() ? media.Pwd : session.Pwd;
  out.IceLite = session.IceLite || media.IceLite;
  out.Fingerprint = !media.Fingerprint.empty() ? media.Fingerprint : session.Fingerprint;
  out.Setup = !media.Setup.empty() ? media.Setup : session.Setup;
  if (out.Setup.empty()) out.Setup = "actpass";
  if (!IceChars(out.IceUfrag, 4, 256) || !IceChars(out.IcePwd, 22, 256)) {
    return Bad("missing or malformed ICE credentials");
  }
  if (!Fingerprint(out.Fingerprint)) return Bad("missing or malformed sha-256 fingerprint");
  if (out.Setup != "actpass" && out.Setup != "active" && out.Setup != "passive") {
    return Bad("malformed DTLS setup role");
  }
  if (out.Mid.size() > 32) return Bad("malformed mid");
  return out;
}

std::string BuildDescription(const LocalSession& s) {
  std::string o;
  auto line = [&](const std::string& l) {
    o += l;
    o += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(s.SessionID) + " " + std::to_string(s.SessionVersion) +
       " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + s.Mid);
  line("a=msid-semantic: WMS");
  if (s.LegacySctp) {
    line("m=application 9 DTLS/SCTP " + std::to_string(s.SctpPort));
  } else {
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  }
  line("c=IN IP4 0.0.0.0");
  for (const auto& c : s.Candidates) line("a=" + c);
  if (s.EndOfCandidates) line("a=end-of-candidates");
  line("a=ice-ufrag:" + s.IceUfrag);
  line("a=ice-pwd:" + s.IcePwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 " + s.Fingerprint);
  line("a=setup:" + s.Setup);
  line("a=mid:" + s.Mid);
  if (s.LegacySctp) {
    line("a=sctpmap:" + std::to_string(s.SctpPort) + " webrtc-datachannel 65535");
  } else {
    line("a=sctp-port:" + std::to_string(s.SctpPort));
  }
  line("a=max-message-size:" + std::to_string(s.MaxMessageSize));
  return o;
}

}  // namespace veltrane::rtc
