#include "desktop/keystore.h"

#include <gtest/gtest.h>

#include <map>

#include "base/hex.h"
#include "desktop/app_config.h"
#include "desktop/tests/fixture.h"

namespace wxr::desktop {
namespace {

using testing::FakeKeyStore;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Everything device_key may touch: the profiles folder's files and the store.
using Snapshot = std::map<std::string, std::string>;

class DeviceKeyTest : public ::testing::Test {
 protected:
  DeviceKeyTest() { std::filesystem::create_directories(dir); }

  std::string item() {
    auto it = keys.items.find(FakeKeyStore::key(config::kIdentifier, "store-key-default"));
    return it == keys.items.end() ? "<none>" : it->second;
  }
  void set_item(std::string_view secret) {
    keys.items[FakeKeyStore::key(config::kIdentifier, "store-key-default")] = secret;
  }
  void add_data() { write_file(dir / "store.idx", "x"); }
  void set_legacy(std::string_view text) { write_file(legacy, text); }

  Snapshot snapshot() {
    Snapshot s;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path)) {
      s[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    for (const auto& [k, v] : keys.items) s["item:" + k] = v;
    return s;
  }

  TempDir tmp;
  std::filesystem::path dir = tmp.path / "profiles/default";
  std::filesystem::path legacy = tmp.path / "profiles/default.key";
  FakeKeyStore keys;
};

Bytes bytes_of(const Secret<32>& k) { return Bytes(k.view().begin(), k.view().end()); }

TEST_F(DeviceKeyTest, AFreshProfileGetsANewKeyThatStays) {
  auto first = device_key(keys, dir);
  ASSERT_TRUE(first) << first.error();
  const std::string stored = item();
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored, hex_lower(first->view()));
  auto second = device_key(keys, dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(bytes_of(*first), bytes_of(*second));
}

TEST_F(DeviceKeyTest, StoredItemTexts) {
  struct Case {
    std::string secret;
    bool ok;
  };
  std::string upper(kHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {std::string(kHex), true},
      {upper, true},
      {std::string(kHex) + "\n", false},
      {" " + std::string(kHex), false},
      {std::string(kHex.substr(0, 62)), false},
      {std::string(kHex) + "00", false},
      {"", false},
      {std::string(kHex.substr(0, 63)) + "g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    set_item(c.secret);
    set_legacy(kHex);  // the legacy key is never used when an item exists
    const Snapshot before = snapshot();
    auto k = device_key(keys, dir);
    if (c.ok) {
      ASSERT_TRUE(k);
      EXPECT_EQ(hex_lower(k->view()), kHex);
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(),
                "KEYSTORE_CORRUPT: the saved store key is unreadable. Your chats are kept.");
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(DeviceKeyTest, LegacyKeyMovesIntoTheStore) {
  add_data();
  set_legacy("  " + std::string(kHex) + "\r\n");
  auto k = device_key(keys, dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(hex_lower(k->view()), kHex);
  EXPECT_EQ(item(), kHex);
  EXPECT_FALSE(std::filesystem::exists(legacy));
}

TEST_F(DeviceKeyTest, LegacyKeyStaysWhenTheStoreDoesNotConfirm) {
  add_data();
  set_legacy(kHex);
  // Store refused: the key is still returned, the file kept.
  keys.store_error = KeyStoreError{KeyStoreError::Kind::Locked, "refused"};
  auto k = device_key(keys, dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(hex_lower(k->view()), kHex);
  EXPECT_EQ(read_file(legacy), kHex);
  // Stored, but read back differently: the same.
  keys.store_error.reset();
  keys.read_back_differs = true;
  k = device_key(keys, dir);
  ASSERT_TRUE(k);
  EXPECT_EQ(hex_lower(k->view()), kHex);
  EXPECT_EQ(read_file(legacy), kHex);
}

TEST_F(DeviceKeyTest, ErrorsChangeNothing) {
  const KeyStoreError unavailable{KeyStoreError::Kind::Unavailable, "no session bus"};
  const KeyStoreError locked{KeyStoreError::Kind::Locked, "the collection is locked"};
  const std::string missing =
      "KEY_MISSING: this computer has Wexmor data but its key is not in the keychain. Your "
      "chats are kept. Restore the key or remove the account in Settings.";
  struct Case {
    const char* name;
    bool data;
    const char* legacy;  // nullptr: no file
    std::optional<KeyStoreError> find_error;
    std::optional<KeyStoreError> store_error;
    std::string error;
  };
  const Case cases[] = {
      {"unreachable", true, nullptr, unavailable, {}, "KEYSTORE_UNAVAILABLE: no session bus"},
      {"unreachable, fresh",
       false,
       kHex.data(),
       unavailable,
       {},
       "KEYSTORE_UNAVAILABLE: no session bus"},
      {"locked item with data",
       true,
       nullptr,
       locked,
       {},
       "KEYSTORE_LOCKED: the collection is locked"},
      {"locked item, legacy key",
       true,
       kHex.data(),
       locked,
       {},
       "KEYSTORE_LOCKED: the collection is locked"},
      {"data, no key", true, nullptr, {}, {}, missing},
      {"data, 62-digit legacy",
       true,
       "00112233445566778899aabbccddeeff00112233445566778899aabbccdd",
       {},
       {},
       missing},
      {"data, bad legacy", true, "not a key", {}, {}, missing},
      {"fresh, store refused",
       false,
       nullptr,
       {},
       locked,
       "KEYSTORE_LOCKED: the collection is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    FakeKeyStore store;
    const auto d = t.path / "profiles/default";
    std::filesystem::create_directories(d);
    if (c.data) write_file(d / "x", "data");
    if (c.legacy) write_file(t.path / "profiles/default.key", c.legacy);
    store.find_error = c.find_error;
    store.store_error = c.store_error;
    auto before = read_file(t.path / "profiles/default.key");
    auto k = device_key(store, d);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), c.error);
    EXPECT_TRUE(store.items.empty());
    EXPECT_EQ(read_file(t.path / "profiles/default.key"), before);
    EXPECT_EQ(std::filesystem::exists(d / "x"), c.data);
  }
}

TEST_F(DeviceKeyTest, AnEntryThatCannotBeReadCountsAsData) {
  // A dangling link cannot be read, yet the folder is not empty.
  std::filesystem::create_symlink(tmp.path / "nowhere", dir / "link");
  auto k = device_key(keys, dir);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().rfind("KEY_MISSING: ", 0), 0u);
  // A missing folder is no data.
  auto fresh = device_key(keys, tmp.path / "profiles/other");
  EXPECT_TRUE(fresh);
}

TEST_F(DeviceKeyTest, ForgetRemovesItemAndFile) {
  forget_device_key(keys, dir);  // neither exists: fine
  set_item(kHex);
  set_legacy(kHex);
  forget_device_key(keys, dir);
  EXPECT_EQ(item(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(legacy));
  keys.remove_error = KeyStoreError{KeyStoreError::Kind::Locked, "x"};
  forget_device_key(keys, dir);
}

TEST(Hex, RoundTripAndRefusals) {
  const Bytes b{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex_lower(b), "007f80ff");
  EXPECT_EQ(hex_lower({}), "");
  auto back = unhex("007F80ff");
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), b);
  EXPECT_TRUE(unhex("") && unhex("")->empty());
  for (const char* bad : {"0", "0g", "+1", " 1", "\xC3\xA9"}) EXPECT_FALSE(unhex(bad)) << bad;
}

}  // namespace
}  // namespace wxr::desktop
