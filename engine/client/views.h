#pragma once
// The plain types and pure helpers of the client's conversation views, contact
// views, power model and meeting transport.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "keys/account.h"

namespace wxr::client {

// What the host last reported about power and the application's state.
struct Power {
  bool charging = false;
  bool unmetered = false;
  bool saver = false;
  bool screen_off = false;
  bool battery_low = false;
  bool known = false;  // some power or device-state report has arrived
  // The host's foreground report defaults to on, and a client counts as in front
  // until told otherwise.
  bool foreground = true;

  // 3 with saver or a low battery, else 2 with the screen off, else 0 in the
  // foreground and 1 in the background.
  [[nodiscard]] std::uint8_t tier() const {
    if (saver || battery_low) return 3;
    if (screen_off) return 2;
    return foreground ? 0 : 1;
  }
  // Whether this device may spend power and traffic on others (relaying).
  [[nodiscard]] bool helping() const { return charging && unmetered && !saver && !battery_low; }
  // The onion Ad's relay flag (the battery state does not enter it).
  [[nodiscard]] bool full_power() const { return charging && unmetered && !saver; }
};

// The engine's view of one contact.
struct ContactInfo {
  ByteArray<32> identity{};
  std::string name;
  std::string_view protection;  // "protected", "protected_single", "waiting", "direct", "off"
  std::uint32_t devices = 1;
  std::optional<std::pair<std::string_view, std::uint64_t>> last_route;  // (word, unix s)
  std::optional<ByteArray<32>> account;
  bool connected = false;
  bool relayed = false;
  bool other_network = false;
  bool revoked = false;
  bool request = false;
  bool blocked = false;
  bool key_changed = false;
};

// The word of a protection code 0 to 4; "off" for anything else.
[[nodiscard]] std::string_view protection_word(std::uint8_t code);

// The longest names kept, in Unicode scalar values.
inline constexpr std::size_t kMaxNameChars = 64;

// The first max_chars Unicode scalar values of text. Bytes that are not UTF-8 are
// dropped.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t max_chars);
// A name announced by a peer: characters below U+0020 and U+007F to U+009F are
// dropped, then the first 64 of the rest are kept.
[[nodiscard]] std::string clean_name(std::string_view text);
// The device list a hello carries, when its bytes decode and both root signatures
// verify; nothing for empty or bad bytes.
[[nodiscard]] std::optional<account::DeviceList> hello_device_list(ByteView bytes);

// A read mark as stored: exactly 8 bytes little-endian; anything else reads as 0.
[[nodiscard]] std::uint64_t read_mark_value(std::optional<ByteView> record);

}  // namespace wxr::client
