#include "netcheck/probe.h"

#include <algorithm>

#include "base/file.h"

namespace veltrane::netcheck {
namespace {

Result ProbeWith(const base::Ctx& ctx, StunSocket& socket, const std::vector<std::string>& targets,
                 int64_t checked) {
  int resolved = 0;
  std::vector<std::string> answers;
  for (const std::string& target : targets) {
    if (ctx->Done()) break;
    auto server = ResolveUDP4(target);
    if (!server) continue;
    resolved++;
    if (auto answer = socket.Ask(ctx, *server)) answers.push_back(std::move(*answer));
  }
  return Classify(resolved, answers, checked);
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kOffline:
      return "offline";
    case Kind::kBlocked:
      return "blocked";
    case Kind::kDirect:
      return "direct";
    case Kind::kRestricted:
      return "restricted";
  }
  return "offline";
}

base::OrderedJson Result::ToJson() const {
  base::OrderedJson j;
  j["kind"] = KindName(Kind);
  if (!Public.empty()) j["public"] = Public;
  j["checked"] = Checked;
  return j;
}

Result Classify(int resolved, const std::vector<std::string>& answers, int64_t checked) {
  Result r;
  r.Checked = checked;
  if (resolved == 0) {
    r.Kind = Kind::kOffline;
  } else if (answers.empty()) {
    r.Kind = Kind::kBlocked;
  } else {
    r.Public = answers.front();
    bool same = std::all_of(answers.begin(), answers.end(),
                            [&](const std::string& a) { return a == r.Public; });
    r.Kind = same ? Kind::kDirect : Kind::kRestricted;
  }
  return r;
}

Result Probe(const base::Ctx& ctx, const std::vector<std::string>& targets) {
  int64_t checked = base::NowMillis();
  auto socket = StunSocket::Open();
  if (!socket) return Classify(0, {}, checked);
  return ProbeWith(ctx, *socket, targets, checked);
}

Result Probe(const base::Ctx& ctx, StunSocket& socket, const std::vector<std::string>& targets) {
  return ProbeWith(ctx, socket, targets, base::NowMillis());
}

}  // namespace veltrane::netcheck
