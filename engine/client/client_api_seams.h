#pragma once
// Client operations the engine API reads and calls, written as free functions over
// the client's public interface until the client's own modules provide them as
// members. What the client does not hold yet (the count of Ad announcements the
// engine asked for) is kept here per client run and forgotten when the client
// starts again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "overlay/onion.h"
#include "transport/natka.h"

namespace wxr {

class Client;

namespace client {

// Who may see this device's IP address: nobody (protection off), unverified
// contacts are kept behind relays, or everyone is kept behind relays.
enum class IpMode : std::uint8_t { Off = 0, Unverified = 1, Everyone = 2 };

// Exactly "off", "unverified" or "everyone" (case-sensitive); nothing otherwise.
[[nodiscard]] std::optional<IpMode> parse_ip_mode(std::string_view text);
// "off", "unverified" or "everyone".
[[nodiscard]] std::string_view ip_mode_text(IpMode mode);

// The store holds "ip_mode" or "ip_max": the user (or an earlier start) chose a mode.
[[nodiscard]] bool ip_mode_set(const Client& c);
// Stores the mode under "ip_mode", turns IP protection on for every mode but Off and
// applies it to live connections.
void set_ip_mode(Client& c, std::uint64_t now, IpMode mode);
// The stored mode (1 and 2 as stored, any other record off); without one, everyone
// while protection is on, else off.
[[nodiscard]] IpMode ip_mode(const Client& c);
// "protected", "protected_single", "waiting", "direct" or "off" for one contact.
[[nodiscard]] std::string_view protection(const Client& c, const ByteArray<32>& identity);
// The contact's IP verification ("ipver/<hex>").
[[nodiscard]] bool is_ip_verified(const Client& c, const ByteArray<32>& identity);
void set_ip_verified(Client& c, std::uint64_t now, const ByteArray<32>& identity, bool on);
// Grants or withdraws direct-connection consent; a grant with once lives in memory
// only, one without is stored ("ipok/", or "ipnear/" with nearby).
void set_direct_consent(Client& c, std::uint64_t now, const ByteArray<32>& identity, bool nearby,
                        bool grant, bool once);
// Whether consent is held now, in memory or stored.
[[nodiscard]] bool has_direct_consent(const Client& c, const ByteArray<32>& identity, bool nearby);

// The total quota of the mailboxes this device hosts for others. The client hosts
// none yet, so there is nothing to size.
void set_mailbox_quota(Client& c, std::uint64_t bytes);

// Sets the onion-relay flag and stores it under "onion_relay" as one byte.
void set_onion_relay(Client& c, bool on);
// The flag as stored; on unless "onion_relay" holds the byte 0.
[[nodiscard]] bool onion_relay(const Client& c);
// Announces the own onion Ad to the online contacts and counts the announcements
// the engine asked for.
void announce_ad(Client& c);
[[nodiscard]] std::uint64_t ads_announced(const Client& c);

// The router-mapped address, the relay in use (the node's, else the adopted one,
// else the configured one) and the relay-pool size.
[[nodiscard]] std::optional<SocketAddr> mapped_addr(const Client& c);
[[nodiscard]] std::optional<SocketAddr> relay_addr(const Client& c);
[[nodiscard]] std::size_t relay_pool_size(const Client& c);
// The latest hole-punch text and the Mainline node count. (The hole-punch and
// Mainline modules; until then none and 0.)
[[nodiscard]] std::optional<std::string> last_punch(const Client& c);
[[nodiscard]] std::size_t mainline_nodes(const Client& c);
// The connect stages reached so far, (word, ms since the attempt began).
[[nodiscard]] std::vector<std::pair<std::string_view, std::uint64_t>> connect_stages(
    const Client& c);

}  // namespace client
}  // namespace wxr
