#include "index/decide.h"

#include "index/path.h"

namespace veltrane::index {

namespace {

Decision make(Action action, Version v, Entry e) {
  Decision d;
  d.Action = action;
  d.Version = std::move(v);
  d.Entry = std::move(e);
  return d;
}

Entry withVersion(Entry e, const Version& v) {
  e.Version = v;
  return e;
}

}  // namespace

Decision Decide(const std::optional<Entry>& local, const Entry& remote) {
  const Entry& r = remote;
  if (!local) {
    return make(r.Deleted ? MergeVersion : FetchRemote, Clone(r.Version), r);
  }
  const Entry& l = *local;
  switch (Compare(r.Version, l.Version)) {
    case kEqual:
    case kOlder:
      return make(KeepLocal, Clone(l.Version), l);
    case kNewer:
      return make(SameContent(l, r) ? MergeVersion : FetchRemote, Clone(r.Version), r);
    default:
      break;
  }
  Version m = Merge(l.Version, r.Version);
  if (SameContent(l, r) || (r.Deleted && !l.Deleted)) {
    return make(MergeVersion, m, withVersion(l, m));
  }
  if (l.Deleted) return make(FetchRemote, m, withVersion(r, m));

  // Both hold different content. The greater root wins, a rule that only looks at
  // the two roots, so the other device reaches the mirror-image verdict.
  Decision d;
  d.Action = Conflict;
  d.Version = m;
  d.RemoteWins = r.Root > l.Root;
  const Entry& winner = d.RemoteWins ? r : l;
  const Entry& loser = d.RemoteWins ? l : r;
  d.Entry = withVersion(winner, m);
  d.Conflict = loser;
  d.Conflict.Path = ConflictPath(loser.Path, loser.By, loser.Mtime);
  return d;
}

}  // namespace veltrane::index
