#pragma once
// An in-memory KeyStore for tests, with switches that make each operation fail
// the ways a real secret store does.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/keystore.h"

namespace wxr::desktop::testing {

class FakeKeyStore final : public KeyStore {
 public:
  std::expected<std::optional<SecretBytes>, KeyStoreError> find(std::string_view service,
                                                                std::string_view account) override {
    std::lock_guard lk(m);
    ++finds;
    if (find_error) return std::unexpected(*find_error);
    // A read-back after a store may be made to differ from what was stored.
    if (stores > 0 && read_back_differs) return SecretBytes(as_bytes("not the key"));
    auto it = items.find(key(service, account));
    if (it == items.end()) return std::optional<SecretBytes>{};
    return SecretBytes(as_bytes(it->second));
  }
  std::expected<void, KeyStoreError> store(std::string_view service, std::string_view account,
                                           ByteView secret) override {
    std::lock_guard lk(m);
    if (store_error) return std::unexpected(*store_error);
    ++stores;
    items[key(service, account)] = std::string(secret.begin(), secret.end());
    return {};
  }
  std::expected<void, KeyStoreError> remove(std::string_view service,
                                            std::string_view account) override {
    std::lock_guard lk(m);
    if (remove_error) return std::unexpected(*remove_error);
    items.erase(key(service, account));
    return {};
  }

  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + '\n' + std::string(account);
  }

  std::mutex m;
  std::map<std::string, std::string> items;  // "service\naccount" -> secret text
  std::optional<KeyStoreError> find_error;
  std::optional<KeyStoreError> store_error;
  std::optional<KeyStoreError> remove_error;
  bool read_back_differs = false;
  int finds = 0;
  int stores = 0;
};

}  // namespace wxr::desktop::testing
