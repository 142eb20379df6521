// The folder threads: change watcher, full scans, path checks and rechecks, and the
// save loop.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <set>

#include "base/file.h"
#include "engine/engine.h"
#include "pcp/digest.h"
#include "watch/watch.h"

namespace veltrane::engine {

using namespace std::chrono_literals;

namespace {

// A second look comes this long after the settle time has passed since the first
// (whose observations carry that scan's start time, earlier than the timer is set):
// enough for the clocks' rounding, and little for a change to wait.
constexpr auto kSettleMargin = 20ms;

// How often a folder whose root has vanished is looked at again.
constexpr auto kVanishedCheck = 5s;

}  // namespace

void Engine::startFolder(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx) {
  if (auto st = shell_->Prepare(f->Cfg); !st) {
    log_.Warn("showing sync state in File Explorer failed; syncing without it",
              {{"folder", f->Cfg.Name}, {"err", st.error()}});
  }
  go([this, f, ctx] { folderThread(f, ctx); });
}

index::ScanOptions Engine::scanOptions(const FolderState& f, const base::Ctx& ctx) const {
  index::ScanOptions o;
  o.Root = f.Cfg.Path;
  o.DeviceID = cfg_.DeviceID;
  o.DeviceName = cfg_.DeviceName;
  o.Settle = cfg_.Settle;
  o.Cancel = ctx;
  o.RootDev = f.RootDev.load();
  // Piece lists of large files are asked for as soon as another device learns of
  // them; keep the ones the scan has just computed.
  o.OnHashed = [t = transfers_.get()](const std::string& root, const std::vector<std::string>& h) {
    if (h.size() > 1) t->RememberHashes(pcp::FileID(root), h);
  };
  return o;
}

// One thread per folder runs every scan of it, so scans of a folder never overlap.
// Rescans and rechecks are deadlines this thread waits for alongside the watcher.
void Engine::folderThread(std::shared_ptr<FolderState> f, base::Ctx ctx) {
  watch::Options wo;
  wo.Log = log_;
  std::unique_ptr<watch::Watcher> watcher;
  auto startWatch = [&] {
    if (auto w = watch::WatchBest(ctx, f->Cfg.Path, wo)) {
      watcher = std::move(*w);
    } else {
      watcher.reset();
      log_.Warn("watching a folder failed; scanning every minute instead",
                {{"folder", f->Cfg.Name}, {"err", w.error()}});
    }
  };
  startWatch();
  const base::Duration every = watcher ? base::Duration(cfg_.FullScanEvery) : base::Duration(60s);
  const base::Duration again = cfg_.Settle + kSettleMargin;
  std::multiset<base::TimePoint> rescans;  // pending one-shot full scans
  base::TimePoint lastFull{};

  if (!ctx->Sleep(150ms)) return;
  // A second look is due the settle time after the first began: a scan that read
  // quiet files early (index::Scanner) may have taken most of that time already.
  auto full = [&] {
    const bool was = f->Vanished.load();
    const auto start = base::Clock::now();
    lastFull = start;
    if (fullScan(f, ctx)) rescans.insert(start + again);
    // A root that came back (a drive mounted again) is another directory than the
    // one watched: its changes would go unseen.
    if (was && !f->Vanished.load()) startWatch();
  };
  full();
  auto tick = base::Clock::now() + every;

  while (!ctx->Done()) {
    auto due = tick;
    if (!rescans.empty()) due = std::min(due, *rescans.begin());
    if (f->Vanished.load()) due = std::min(due, lastFull + kVanishedCheck);
    {
      base::MutexLock lock(f->Mu);
      if (f->RecheckDue) due = std::min(due, *f->RecheckDue);
    }
    if (watcher) {
      if (auto b = watcher->NextUntil(ctx, due)) {
        if (b->Rescan) {
          full();
        } else {
          const bool was = f->Vanished.load();
          pathCheck(f, ctx, b->Paths);
          // Back from vanishing: the whole folder is looked at, not only these paths.
          if (was && !f->Vanished.load()) full();
        }
      } else if (watcher->Closed()) {
        watcher.reset();  // ticks go on
      }
    } else {
      ctx->WaitUntil(due);
    }
    if (ctx->Done()) break;

    auto now = base::Clock::now();
    bool dueFull = f->Vanished.load() && now >= lastFull + kVanishedCheck;
    if (now >= tick) {
      dueFull = true;
      tick = now + every;
    }
    while (!rescans.empty() && *rescans.begin() <= now) {
      rescans.erase(rescans.begin());
      dueFull = true;
    }
    if (dueFull) full();

    std::vector<std::string> recheck;
    {
      base::MutexLock lock(f->Mu);
      if (f->RecheckDue && *f->RecheckDue <= now) {
        recheck.assign(f->Recheck.begin(), f->Recheck.end());
        f->Recheck.clear();
        f->RecheckDue.reset();
      }
    }
    if (!recheck.empty()) pathCheck(f, ctx, recheck);
  }
}

bool Engine::fullScan(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx) {
  auto res = index::Scan(*f->Index, scanOptions(*f, ctx));
  // A vanished root is logged once, when it goes (noteRoot).
  if (!res.Status && !res.Vanished) {
    log_.Warn("scan failed", {{"folder", f->Cfg.Name}, {"err", res.Status.error()}});
  }
  if (res.LeftOut) {
    base::MutexLock lock(f->Mu);
    f->LeftOut = std::move(*res.LeftOut);
  }
  afterScan(f, res, nullptr, {});
  releaseFreed();
  return res.Unsettled > 0;
}

void Engine::releaseFreed() {
  // A full scan or an index save of a large folder leaves tens of MiB of freed
  // buffers that the allocator keeps; a program that has gone quiet hands them back.
  // Under a sanitizer, whose allocator is not glibc's, glibc's arenas were never set
  // up: trimming them from several threads at once reads them half made.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

void Engine::pathCheck(const std::shared_ptr<FolderState>& f, const base::Ctx& ctx,
                       const std::vector<std::string>& paths) {
  const auto start = base::Clock::now();
  auto res = index::ScanPaths(*f->Index, scanOptions(*f, ctx), paths);
  afterScan(f, res, &paths, start);
}

void Engine::noteRoot(const std::shared_ptr<FolderState>& f, const index::ScanResult& res) {
  if (res.Vanished) {
    if (!f->Vanished.exchange(true)) {
      log_.Warn(
          "the folder is empty or its drive is not mounted; holding its changes until it is back",
          {{"folder", f->Cfg.Name}, {"path", f->Cfg.Path}});
    }
    return;
  }
  if (res.RootDev != 0) {
    if (f->RootDev.exchange(res.RootDev) != res.RootDev) {
      auto st = base::MkdirAll(cfg_.StateDir, 0700);
      if (st) st = base::WriteFileAtomic(rootDevFile(f->Cfg.ID), std::to_string(res.RootDev));
      if (!st) {
        log_.Warn("keeping a folder's device failed",
                  {{"folder", f->Cfg.Name}, {"err", st.error()}});
      }
    }
    if (f->Vanished.exchange(false)) {
      log_.Info("the folder is back", {{"folder", f->Cfg.Name}, {"path", f->Cfg.Path}});
      transfers_->Kick();  // downloads held back while it was gone
    }
  }
}

void Engine::afterScan(const std::shared_ptr<FolderState>& f, const index::ScanResult& res,
                       const std::vector<std::string>* paths, base::TimePoint start) {
  noteRoot(f, res);
  for (const auto& r : res.Changed) {
    log_.Debug("local change", {{"folder", f->Cfg.Name},
                                {"path", r.Path},
                                {"deleted", r.Deleted},
                                {"version", VersionText(r.Version)}});
    if (!r.Deleted) shell_->Synced(f->Cfg, f->Full(r.Path), false);
  }
  if (paths) {
    log_.Debug("checked", {{"paths", static_cast<unsigned long>(paths->size())},
                           {"unsettled", res.Unsettled}});
  }
  if (!res.Changed.empty()) {
    changedFolder(f->Cfg.ID);
    transfers_->Kick();
  }
  if (res.Unsettled > 0 && paths) {
    base::MutexLock lock(f->Mu);
    f->Recheck.insert(paths->begin(), paths->end());
    if (!f->RecheckDue) f->RecheckDue = start + cfg_.Settle + kSettleMargin;
  }
  announceIncoming(f);
}

void Engine::saveLoop(const base::Ctx& ctx) {
  std::set<std::string> pending;
  bool saved = false;  // since the last release of freed memory
  auto saveAll = [&] {
    for (const auto& id : pending) {
      auto f = folder(id);
      if (!f) continue;
      if (auto st = f->Index->Save(); !st) {
        log_.Warn("saving an index failed", {{"folder", f->Cfg.Name}, {"err", st.error()}});
      }
    }
    saved = saved || !pending.empty();
    pending.clear();
  };
  for (;;) {
    // With nothing to save the loop sleeps until a save is asked for: an idle
    // program does not wake every second.
    if (!saved) {
      pending = saves_.Take(ctx);
      if (pending.empty()) break;
    }
    // Saves asked for within the next second gather without waking the loop.
    if (!ctx->Sleep(1s)) break;
    pending.merge(saves_.TakeNow());
    // A second with nothing to save after some saves: the burst is over.
    if (pending.empty()) {
      releaseFreed();
      saved = false;
      continue;
    }
    saveAll();
  }
  // A clean stop leaves each index as one snapshot with an empty journal.
  for (const auto& f : folderList()) {
    if (auto st = f->Index->SaveSnapshot(); !st) {
      log_.Warn("saving an index failed", {{"folder", f->Cfg.Name}, {"err", st.error()}});
    }
  }
}

}  // namespace veltrane::engine
