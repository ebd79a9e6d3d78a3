#pragma once
// Socket addresses as the engine's sans-I/O cores see them, and their one binary
// encoding: a tag (4 or 6), the address octets in network order, the port (BE).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/wire.h"

namespace wxr {

// An IPv4 or IPv6 UDP/TCP endpoint. Equality compares every field, the IPv6 flow
// information and scope id included. An IPv4-mapped IPv6 address stays IPv6.
struct SocketAddr {
  enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

  Family family = Family::V4;
  ByteArray<16> ip{};  // IPv4 uses the first 4 bytes; the rest stay zero
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(ByteArray<4> octets, std::uint16_t port);
  static SocketAddr v6(const ByteArray<16>& octets, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0);
  // "a.b.c.d:port" or "[v6]:port" (a "%scope" suffix inside the brackets is accepted).
  static std::optional<SocketAddr> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const { return family == Family::V4; }
  [[nodiscard]] bool is_v6() const { return family == Family::V6; }
  [[nodiscard]] ByteView octets() const { return ByteView(ip.data(), is_v4() ? 4 : 16); }
  // For IPv4-mapped IPv6 (::ffff:a.b.c.d) the plain IPv4 address; otherwise itself.
  [[nodiscard]] SocketAddr unmapped() const;
  // An IPv4 address as ::ffff:a.b.c.d; IPv6 unchanged.
  [[nodiscard]] SocketAddr mapped() const;
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

namespace addr {

// Appends the 7- or 19-byte record. Cannot fail.
void write_addr(wire::Writer& w, const SocketAddr& a);
// Reads one record: Truncated when the input ends early, Malformed for a tag other
// than 4 or 6. Flow label and scope id read back as 0.
[[nodiscard]] wire::Result<SocketAddr> read_addr(wire::Reader& r);

}  // namespace addr
}  // namespace wxr
