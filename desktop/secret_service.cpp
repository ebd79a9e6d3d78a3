#include "desktop/secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app_config.h"
#include "desktop/commands.h"

namespace wxr::desktop {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"org.wexmor.StoreKey",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Owners of GLib references.
struct GErrorBox {
  GError* e = nullptr;
  ~GErrorBox() {
    if (e) g_error_free(e);
  }
  [[nodiscard]] std::string text(std::string_view fallback) const {
    return e && e->message ? std::string(e->message) : std::string(fallback);
  }
};
template <class T>
struct GRef {
  T* p = nullptr;
  ~GRef() {
    if (p) g_object_unref(p);
  }
};
struct ItemList {
  GList* l = nullptr;
  ~ItemList() { g_list_free_full(l, g_object_unref); }
};
struct Attributes {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& service, const std::string& account) : s(service), a(account) {
    g_hash_table_insert(t, const_cast<char*>("service"), s.data());
    g_hash_table_insert(t, const_cast<char*>("account"), a.data());
  }
  ~Attributes() { g_hash_table_unref(t); }
  std::string s, a;
};

KeyStoreError locked(std::string text) { return {KeyStoreError::Kind::Locked, std::move(text)}; }

// Cancels its GCancellable once `limit` passes, so no prompt or stalled bus call
// holds a caller for ever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : c_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lk(m_);
      if (!cv_.wait_for(lk, limit, [&] { return done_; })) g_cancellable_cancel(c_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(c_);
  }
  GCancellable* get() { return c_; }

 private:
  GCancellable* c_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

// What every operation works with: its deadline, a connection with an open
// session, and the item's attributes.
struct Op {
  Op(std::chrono::milliseconds limit, std::string_view service, std::string_view account)
      : dl(limit), attrs{std::string(service), std::string(account)} {}
  // A private connection with an open session: it fails when there is no bus or
  // nothing provides the service on it.
  std::optional<KeyStoreError> open() {
    GErrorBox err;
    svc.p = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                     dl.get(), &err.e);
    if (svc.p) return std::nullopt;
    return KeyStoreError{KeyStoreError::Kind::Unavailable,
                         err.text("the secret service cannot be reached")};
  }
  Deadline dl;
  Attributes attrs;
  GRef<SecretService> svc;
};

class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<std::optional<SecretBytes>, KeyStoreError> find(std::string_view service,
                                                                std::string_view account) override {
    Op op(limit_, service, account);
    if (auto e = op.open()) return std::unexpected(*e);
    GErrorBox err;
    // Searching without unlocking: a locked item is found, never taken for none.
    ItemList items{secret_service_search_sync(op.svc.p, schema(), op.attrs.t, SECRET_SEARCH_ALL,
                                              op.dl.get(), &err.e)};
    if (err.e) return std::unexpected(locked(err.text("search failed")));
    if (!items.l) return std::optional<SecretBytes>{};
    SecretItem* item = pick(items.l);
    if (secret_item_get_locked(item)) {
      if (auto e = unlock(op.dl, op.svc.p, item)) return std::unexpected(*e);
    }
    return load(op.dl, item);
  }

  std::expected<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                           ByteView secret) override {
    Op op(limit_, service, account);
    if (auto e = op.open()) return std::unexpected(*e);
    SecretValue* value = secret_value_new(reinterpret_cast<const char*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = std::string(config::kProductName) + " store key (" + op.attrs.a + ")";
    GErrorBox err;
    const gboolean ok =
        secret_service_store_sync(op.svc.p, schema(), op.attrs.t, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, op.dl.get(), &err.e);
    secret_value_unref(value);
    if (!ok) return std::unexpected(locked(err.text("the secret could not be stored")));
    return {};
  }

  std::expected<void, KeyStoreError> remove(std::string_view service,
                                            std::string_view account) override {
    Op op(limit_, service, account);
    if (auto e = op.open()) return std::unexpected(*e);
    GErrorBox err;
    // False without an error means nothing matched, which is success here.
    secret_service_clear_sync(op.svc.p, schema(), op.attrs.t, op.dl.get(), &err.e);
    if (err.e) return std::unexpected(locked(err.text("the secret could not be deleted")));
    return {};
  }

 private:
  // An unlocked match if there is one, else the first.
  static SecretItem* pick(GList* items) {
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (!secret_item_get_locked(item)) return item;
    }
    return static_cast<SecretItem*>(items->data);
  }

  static std::optional<KeyStoreError> unlock(Deadline& dl, SecretService* svc, SecretItem* item) {
    GList one{item, nullptr, nullptr};
    GList* unlocked = nullptr;
    GErrorBox err;
    secret_service_unlock_sync(svc, &one, dl.get(), &unlocked, &err.e);
    const bool ok = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (err.e) return locked(err.text("the item is locked"));
    if (!ok) return locked("the item is locked and was not unlocked");
    return std::nullopt;
  }

  static std::expected<std::optional<SecretBytes>, KeyStoreError> load(Deadline& dl,
                                                                       SecretItem* item) {
    GErrorBox err;
    if (!secret_item_load_secret_sync(item, dl.get(), &err.e)) {
      return std::unexpected(locked(err.text("the secret could not be read")));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected(locked("the secret could not be read"));
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    SecretBytes out(ByteView(reinterpret_cast<const std::uint8_t*>(data), len));
    secret_value_unref(value);
    const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
    if (!is_utf8_text(text)) {
      return std::unexpected(locked("the stored secret is not valid text"));
    }
    return std::optional<SecretBytes>(std::move(out));
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_keystore(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceKeyStore>(limit);
}

}  // namespace wxr::desktop
