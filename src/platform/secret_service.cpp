// The Secret Service store: the desktop's keyring, reached over the session bus through
// libsecret.
//
// libsecret's calls wait for the bus, for the service (which the bus may first have to
// start) and for any prompt the service shows, such as one to unlock or create the
// keyring, with no limit of their own. Each call here therefore gets a cancellable that a
// watchdog thread cancels when the time is up; libsecret then dismisses the prompt and
// answers G_IO_ERROR_CANCELLED, which becomes a kDeadline error.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/secret_store.h"

namespace veltrane::platform {
namespace {

const SecretSchema kSchema = {
    "app.veltrane.StorageSecret",
    SECRET_SCHEMA_NONE,
    {
        {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A cancellable for one call, cancelled by a thread of its own once the time is up
// unless the call ended first. The destructor waits for that thread.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), thread_([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* Get() const { return cancellable_; }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;   // guarded by mu_
  std::thread thread_;  // last: it uses the members above
};

// The attributes of one item; the strings must outlive the table.
class Attributes {
 public:
  Attributes(const std::string& profile, const std::string& item)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("profile"), const_cast<char*>(profile.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("item"), const_cast<char*>(item.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* Get() const { return table_; }

 private:
  GHashTable* table_;
};

class ServiceStore : public SecretStore {
 public:
  ServiceStore(std::string profile, std::chrono::milliseconds timeout)
      : profile_(std::move(profile)), label_(SecretLabel(profile_)), timeout_(timeout) {}

  std::string_view Prefix() const override { return kSecretServicePrefix; }

  base::Status Put(std::string_view item, std::string_view secret) const override {
    const std::string name(item);
    Attributes attrs(profile_, name);
    Watchdog watchdog(timeout_);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    GError* err = nullptr;
    gboolean stored =
        secret_password_storev_binary_sync(&kSchema, attrs.Get(), SECRET_COLLECTION_DEFAULT,
                                           label_.c_str(), value, watchdog.Get(), &err);
    secret_value_unref(value);
    if (!stored) return base::Fail(failure("store", err));
    return base::Ok();
  }

  base::Result<std::string> Get(std::string_view item) const override {
    const std::string name(item);
    Attributes attrs(profile_, name);
    Watchdog watchdog(timeout_);
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookupv_binary_sync(&kSchema, attrs.Get(), watchdog.Get(), &err);
    if (value == nullptr) {
      if (err == nullptr) return base::Fail("no such item", base::ErrorKind::kNotFound);
      return base::Fail(failure("look up", err));
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string secret(data, length);
    secret_value_unref(value);
    return secret;
  }

  base::Status Delete(std::string_view item) const override {
    const std::string name(item);
    Attributes attrs(profile_, name);
    Watchdog watchdog(timeout_);
    GError* err = nullptr;
    // False without an error: there was nothing to remove.
    if (!secret_password_clearv_sync(&kSchema, attrs.Get(), watchdog.Get(), &err) &&
        err != nullptr) {
      return base::Fail(failure("remove", err));
    }
    return base::Ok();
  }

 private:
  // The error of a failed call; frees err.
  base::Error failure(std::string_view what, GError* err) const {
    base::Error e;
    if (err == nullptr) {
      e = base::Error("Secret Service: " + std::string(what) + " failed");
    } else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      e = base::Error("Secret Service: no answer within " + std::to_string(timeout_.count()) +
                          " ms to " + std::string(what),
                      base::ErrorKind::kDeadline);
    } else {
      e = base::Error("Secret Service: " + std::string(what) + ": " + err->message);
    }
    g_clear_error(&err);
    return e;
  }

  std::string profile_;
  std::string label_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<SecretStore> SecretServiceStore(std::string profile,
                                                std::chrono::milliseconds timeout) {
  return std::make_unique<ServiceStore>(std::move(profile), timeout);
}

}  // namespace veltrane::platform
