#pragma once
// Client operations the engine API reads and calls, written as free functions over
// the client's public interface until the client's own sessions and protection
// modules provide them as members.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"

namespace wxr {

class Client;

namespace client {

// Who may see this device's IP address: nobody (protection off), unverified
// contacts are kept behind relays, or everyone is kept behind relays.
enum class IpMode : std::uint8_t { Off = 0, Unverified = 1, Everyone = 2 };

// Exactly "off", "unverified" or "everyone" (case-sensitive); nothing otherwise.
[[nodiscard]] std::optional<IpMode> parse_ip_mode(std::string_view text);

// The store holds "ip_mode" or "ip_max": the user (or an earlier start) chose a mode.
[[nodiscard]] bool ip_mode_set(const Client& c);
// Stores the mode under "ip_mode", turns IP protection on for every mode but Off and
// applies it to live connections.
void set_ip_mode(Client& c, std::uint64_t now, IpMode mode);

// The total quota of the mailboxes this device hosts for others. The client hosts
// none yet, so there is nothing to size.
void set_mailbox_quota(Client& c, std::uint64_t bytes);

}  // namespace client
}  // namespace wxr
