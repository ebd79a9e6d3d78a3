#pragma once
// The seam to the system's secret store (the keychain): one secret text per
// (service, account). The Linux backend is the Secret Service through libsecret
// (secret_service_keystore.h); testing/fake_keystore.h is the in-memory twin.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"

namespace wxr::desktop {

struct KeyStoreError {
  enum class Kind : std::uint8_t {
    Unavailable,  // no store can be reached (no session bus, no provider)
    Locked,       // the store or item is locked, a prompt was dismissed, access was
                  // refused, the secret is not valid UTF-8, any other failure
  };
  Kind kind = Kind::Locked;
  std::string text;  // the store's own wording, for the user after a code
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The secret stored for (service, account), nothing when no such item exists.
  // A locked item is an error, never nothing. Blocks the calling thread.
  virtual std::expected<std::optional<SecretBytes>, KeyStoreError> find(
      std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its secret (UTF-8 text). Blocks.
  virtual std::expected<void, KeyStoreError> store(std::string_view service,
                                                   std::string_view account, ByteView secret) = 0;
  // Deletes the item; a missing item is success. Blocks.
  virtual std::expected<void, KeyStoreError> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

}  // namespace wxr::desktop
