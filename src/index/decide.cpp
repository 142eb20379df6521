#include "index/decide.h"

#include "index/path.h"

namespace veltrane::index {

namespace {

Decision Make(Action action, Version v, Entry e) {
  Decision d;
  d.Action = action;
  d.Version = std::move(v);
  d.Entry = std::move(e);
  return d;
}

Entry WithVersion(Entry e, const Version& v) {
  e.Version = v;
  return e;
}

}  // namespace

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::kKeepLocal:
      return "keep-local";
    case Action::kFetchRemote:
      return "fetch-remote";
    case Action::kMergeVersion:
      return "merge-version";
    case Action::kConflict:
      return "conflict";
  }
  return "unknown";
}

Decision Decide(const std::optional<Entry>& local, const Entry& remote) {
  const Entry& r = remote;
  if (!local) {
    return Make(r.Deleted ? Action::kMergeVersion : Action::kFetchRemote, Clone(r.Version), r);
  }
  const Entry& l = *local;
  switch (Compare(r.Version, l.Version)) {
    case kEqual:
    case kOlder:
      return Make(Action::kKeepLocal, Clone(l.Version), l);
    case kNewer:
      return Make(SameContent(l, r) ? Action::kMergeVersion : Action::kFetchRemote,
                  Clone(r.Version), r);
    default:
      break;
  }
  Version m = Merge(l.Version, r.Version);
  if (SameContent(l, r) || (r.Deleted && !l.Deleted)) {
    return Make(Action::kMergeVersion, m, WithVersion(l, m));
  }
  if (l.Deleted) return Make(Action::kFetchRemote, m, WithVersion(r, m));

  // Both hold different content. The greater root wins, a rule that only looks at
  // the two roots, so the other device reaches the mirror-image verdict.
  Decision d;
  d.Action = Action::kConflict;
  d.Version = m;
  d.RemoteWins = r.Root > l.Root;
  const Entry& winner = d.RemoteWins ? r : l;
  const Entry& loser = d.RemoteWins ? l : r;
  d.Entry = WithVersion(winner, m);
  d.Conflict = loser;
  d.Conflict.Path = ConflictPath(loser.Path, loser.By, loser.Mtime);
  return d;
}

}  // namespace veltrane::index
