#pragma once
// The store key of the profile in the system's secret store (the keychain), and the
// seam to that store: one secret text per (service, account). The Linux backend is
// the Secret Service through libsecret (secret_service.h); testing/fake_keystore.h
// is the in-memory twin.
#include <cstdint>
#include <expected>
#include <filesystem>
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

// The keychain item of the store key: service = the application identifier,
// account = "store-key-" + the profile name.
[[nodiscard]] std::string store_key_account();

// The profile's 32-byte store key. `data_dir` is the profile's data folder (created
// by the caller); the legacy key file is <data_dir>.key. Returns the item's key; or
// moves a valid legacy key into the store (deleting the file once read back equal)
// and returns it; or, for a profile without data, makes, stores and returns a new
// key. Errors, each beginning with its code: "KEYSTORE_UNAVAILABLE: ...",
// "KEYSTORE_CORRUPT: ...", "KEYSTORE_LOCKED: ...", "KEY_MISSING: ...". No error path
// changes the data folder, the item or the legacy file. Blocks.
[[nodiscard]] std::expected<Secret<32>, std::string> device_key(
    KeyStore& store, const std::filesystem::path& data_dir);
// Deletes the item and the legacy key file; every failure is ignored.
void forget_device_key(KeyStore& store, const std::filesystem::path& data_dir);

// Hexadecimal text (either case) as bytes (wiped when dropped); nothing for an odd length or a pair
// that is not two hexadecimal digits.
[[nodiscard]] std::optional<SecretBytes> unhex(std::string_view text);

}  // namespace wxr::desktop
