#include "desktop/keystore.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/hex.h"
#include "desktop/app_config.h"
#include "desktop/profile.h"
#include "keys/crypto.h"

namespace wxr::desktop {

namespace {

constexpr std::string_view kCorrupt =
    "KEYSTORE_CORRUPT: the saved store key is unreadable. Your chats are kept.";
constexpr std::string_view kMissing =
    "KEY_MISSING: this computer has Wexmor data but its key is not in the keychain. Your "
    "chats are kept. Restore the key or remove the account in Settings.";

std::filesystem::path legacy_key_file(const std::filesystem::path& data_dir) {
  std::filesystem::path p = data_dir;
  p += ".key";
  return p;
}

// An entry that cannot be read still counts; a folder that cannot be listed does not.
bool has_data(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<Secret<32>> as_key(const std::optional<SecretBytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return Secret<32>::from(bytes->view());
}

std::optional<Secret<32>> read_legacy_key(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  SecretBytes raw;
  char buf[256];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    raw.append(as_bytes(std::string_view(buf, static_cast<std::size_t>(in.gcount()))));
    // A key file is 64 digits and some blanks; anything far bigger is no key.
    if (raw.size() > 4096) return std::nullopt;
  }
  secure_wipe(buf, sizeof buf);
  if (in.bad()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return as_key(unhex(text));
}

std::string_view as_text(const SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::string locked(const KeyStoreError& e) { return "KEYSTORE_LOCKED: " + e.text; }

}  // namespace

std::string store_key_account() { return "store-key-" + std::string(profile()); }

std::optional<SecretBytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  SecretBytes out(text.size() / 2);
  if (!hex_decode_into(text, {out.data(), out.size()}, HexCase::Either)) return std::nullopt;
  return out;
}

namespace {

// No item: migrate the legacy key, refuse a profile with data, or make a new key.
std::expected<Secret<32>, std::string> without_item(KeyStore& store,
                                                    const std::filesystem::path& data_dir,
                                                    bool data, std::optional<Secret<32>> legacy) {
  const std::string_view service = config::kIdentifier;
  const std::string account = store_key_account();
  if (legacy) {
    std::string text = hex_lower(legacy->view());
    if (store.store(service, account, as_bytes(text))) {
      const auto back = store.find(service, account);
      // Only a confirmed copy in the store lets the file go.
      if (back && *back && as_text(**back) == text) {
        std::error_code ec;
        std::filesystem::remove(legacy_key_file(data_dir), ec);
      }
    }
    secure_wipe(text.data(), text.size());
    return std::move(*legacy);
  }
  if (data) return std::unexpected(std::string(kMissing));
  Secret<32> key = crypto::random_secret<32>();
  std::string text = hex_lower(key.view());
  auto stored = store.store(service, account, as_bytes(text));
  secure_wipe(text.data(), text.size());
  if (!stored) return std::unexpected(locked(stored.error()));
  return key;
}

}  // namespace

std::expected<Secret<32>, std::string> device_key(KeyStore& store,
                                                  const std::filesystem::path& data_dir) {
  const bool data = has_data(data_dir);
  std::optional<Secret<32>> legacy = read_legacy_key(legacy_key_file(data_dir));
  auto found = store.find(config::kIdentifier, store_key_account());
  if (!found) {
    const KeyStoreError& e = found.error();
    if (e.kind == KeyStoreError::Kind::Unavailable) {
      return std::unexpected("KEYSTORE_UNAVAILABLE: " + e.text);
    }
    return std::unexpected(locked(e));
  }
  if (*found) {
    // The stored text is taken exactly as it is: a line end makes it unreadable.
    auto key = as_key(unhex(as_text(**found)));
    if (!key) return std::unexpected(std::string(kCorrupt));
    return std::move(*key);
  }
  return without_item(store, data_dir, data, std::move(legacy));
}

void forget_device_key(KeyStore& store, const std::filesystem::path& data_dir) {
  (void)store.remove(config::kIdentifier, store_key_account());
  std::error_code ec;
  std::filesystem::remove(legacy_key_file(data_dir), ec);
}

}  // namespace wxr::desktop
