// The Runner's storage settings: the secret brought into this computer's store,
// the storage client, saving and switching off from the settings page, and
// settings offered by the other devices of the room.
#include <chrono>
#include <cstdlib>

#include "app/runner.h"
#include "app/storage.h"
#include "base/file.h"
#include "base/text.h"
#include "room/ice.h"

namespace veltrane::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kStorageTest = 30s;

// Tests share a bucket on loopback through offers; nothing else sets this.
bool LocalOffersAllowed() {
  const char* v = std::getenv("VELTRANE_STORAGE_TEST");
  return v && *v;
}

}  // namespace

std::optional<std::string> Runner::secretLocked() const {
  if (!config_.Storage || config_.Storage->SecretProtected.empty()) return std::nullopt;
  auto it = secrets_.find(config_.Storage->SecretProtected);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void Runner::loadSecret() {
  std::optional<Storage> rec;
  {
    base::MutexLock lock(mu_);
    rec = config_.Storage;
    if (!rec || rec->SecretProtected.empty() || secrets_.contains(rec->SecretProtected)) return;
  }
  const std::string old = rec->SecretProtected;
  auto secret = store_->Unprotect(old);
  if (!secret) {
    // The storage shows as not configured and the page offers the form again.
    log_.Warn("the storage secret could not be read", {{"err", secret.error()}});
    return;
  }
  std::string ref = old;
  if (!rec->SecretMachine || !store_->IsMachineForm(old)) {
    // An older or foreign form: kept in this computer's store from now on. The
    // record changes only once the store has answered with the secret read back.
    auto made = store_->Protect(*secret);
    if (!made) {
      log_.Warn("the storage secret could not be moved into the secret store",
                {{"err", made.error()}});
    } else {
      ref = *made;
    }
  }
  (void)amend([&](Config& c) REQUIRES(mu_) {
    secrets_[ref] = *secret;
    if (ref == old || !c.Storage || c.Storage->SecretProtected != old) return false;
    c.Storage->SecretProtected = ref;
    c.Storage->SecretMachine = true;
    secrets_.erase(old);
    return true;
  });
}

void Runner::makeCloudLocked() {
  cloud_ = nullptr;
  if (!StorageFilled(config_.Storage)) return;
  auto secret = secretLocked();
  if (!secret) return;
  // Settings that the client refuses leave the program without storage; they were
  // tested before they were saved.
  if (auto c = bucket::Client::New(BucketConfig(*config_.Storage, *secret))) cloud_ = *c;
}

void Runner::forgetSecret(const std::string& ref) {
  {
    base::MutexLock lock(mu_);
    if (config_.Storage && config_.Storage->SecretProtected == ref) return;
    secrets_.erase(ref);
  }
  if (!store_->IsMachineForm(ref)) return;
  if (auto st = store_->Forget(ref); !st) {
    log_.Warn("a storage secret could not be removed", {{"err", st.error()}});
  }
}

base::Result<std::string> Runner::SaveStorage(const StorageForm& form) {
  const std::string access(base::TrimSpace(form.AccessKey));
  std::string secret = form.SecretKey;
  std::string origin;
  {
    base::MutexLock lock(mu_);
    origin = room::TrimOrigin(config_.Origin);
    // The page leaves the secret empty to keep it; the access key must match.
    if (secret.empty() && StorageFilled(config_.Storage) && config_.Storage->AccessKey == access) {
      secret = secretLocked().value_or("");
    }
  }
  const std::vector<std::string> origins{origin};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kStorageTest);
  auto tested = TestStorage(ctx, origins,
                            {form.Endpoint, form.Region, form.Bucket, form.Prefix, access, secret});
  if (!tested) return base::Fail(std::string(kStorageUnusable) + tested.error().Text());
  const bucket::Config n = tested->Client->Configuration();

  auto ref = store_->Protect(n.SecretKey);
  if (!ref) return base::Fail("無法把儲存空間的密鑰存在這台電腦上：" + ref.error().Text());
  {
    base::MutexLock lock(mu_);
    secrets_[*ref] = n.SecretKey;
  }
  auto st = Change([&](Config& c) -> base::Status {
    Storage s;
    s.Endpoint = n.Endpoint;
    s.Region = base::TrimSpace(form.Region);
    s.Bucket = n.Bucket;
    s.Prefix = n.Prefix;
    s.AccessKey = n.AccessKey;
    s.SecretProtected = *ref;
    s.SecretMachine = true;
    s.Share = form.Share;
    s.Updated = base::NowMillis();
    c.Storage = std::move(s);
    return base::Ok();
  });
  if (!st) {
    forgetSecret(*ref);
    return base::Fail(st.error());
  }
  log_.Info("storage settings saved", {{"bucket", n.Bucket}});
  return tested->CORS ? CORSWarning(origins) : std::string();
}

base::Status Runner::RemoveStorage() {
  return Change([&](Config& c) -> base::Status {
    Storage s;
    s.Removed = true;
    s.Share = c.Storage ? c.Storage->Share : true;
    s.Updated = base::NowMillis();
    c.Storage = std::move(s);
    return base::Ok();
  });
}

void Runner::adoptOffer(uint64_t gen, const std::string& room, const std::string& bytes) {
  auto offer = ParseStorageOffer(bytes, base::NowMillis());
  if (!offer) {
    log_.Info("storage settings from another device were refused", {{"err", offer.error()}});
    return;
  }
  {
    base::MutexLock lock(mu_);
    if (gen != generation_ || config_.Room != room) return;
    if (!TakesOffer(config_.Storage, offer->Updated)) {
      if (config_.Storage && config_.Storage->AdoptedFrom.empty()) {
        log_.Info(
            "storage settings from another device were not taken: this computer keeps its own");
      }
      return;
    }
  }
  // The change stops the very engine that called: it runs on a task of its own.
  // The secret is stored only once the offer is known to be taken.
  tasks_.Go([this, room, o = std::move(*offer)] {
    if (!o.Removed && !LocalOffersAllowed()) {
      if (auto st = CheckOfferedEndpointResolved(o.Settings.Endpoint); !st) {
        log_.Warn("storage settings from another device were refused", {{"err", st.error()}});
        return;
      }
    }
    std::string ref;
    if (!o.Removed) {
      auto made = store_->Protect(o.Settings.SecretKey);
      if (!made) {
        log_.Warn("storage settings from another device could not be kept",
                  {{"err", made.error()}});
        return;
      }
      ref = *made;
      base::MutexLock lock(mu_);
      secrets_[ref] = o.Settings.SecretKey;
    }
    bool took = false;
    auto st = Change([&](Config& c) -> base::Status {
      // The room was left meanwhile, or newer settings came: nothing changes (and
      // nothing restarts).
      if (c.Room != room) return base::Fail("the room was left");
      if (!TakesOffer(c.Storage, o.Updated)) return base::Fail("newer storage settings are kept");
      Storage s;
      s.Share = true;
      s.Updated = o.Updated;
      s.AdoptedFrom = room;
      if (o.Removed) {
        s.Removed = true;
      } else {
        s.Endpoint = o.Settings.Endpoint;
        s.Region = o.Settings.Region;
        s.Bucket = o.Settings.Bucket;
        s.Prefix = o.Settings.Prefix;
        s.AccessKey = o.Settings.AccessKey;
        s.SecretProtected = ref;
        s.SecretMachine = true;
      }
      c.Storage = std::move(s);
      took = true;
      return base::Ok();
    });
    if (!st || !took) {
      if (!ref.empty()) forgetSecret(ref);
      return;
    }
    log_.Info(o.Removed ? "storage switched off by another device"
                        : "storage settings taken from another device");
  });
}

}  // namespace veltrane::app
