#pragma once
// The two router protocols spoken on UDP port 5351: PCP MAP (RFC 6887) and its
// predecessor NAT-PMP (RFC 6886). Pure builders and parsers; every multi-byte field
// is big-endian. The parsers take the router's datagram as untrusted input: they
// read only inside it and refuse anything but the one answer they wait for.
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/addr.h"

namespace wxr::portmap {

inline constexpr std::uint16_t kGatewayPort = 5351;
// The lifetime every request asks for, in seconds.
inline constexpr std::uint32_t kRequestedLifetime = 3600;
inline constexpr std::size_t kPcpMessageSize = 60;

using Nonce = ByteArray<12>;
using Ipv4 = ByteArray<4>;

// A mapping the router granted.
struct Granted {
  std::uint32_t lifetime = 0;  // seconds
  std::uint16_t port = 0;      // external port
  SocketAddr external;         // external address with `port`; IPv4 unless the router gave IPv6
};

// The 60-byte PCP MAP request for UDP: lifetime 3,600, client address `local` as
// IPv4-mapped IPv6, the nonce, internal and suggested external port `port`, the
// suggested external address IPv4-mapped 0.0.0.0.
[[nodiscard]] ByteArray<kPcpMessageSize> pcp_map_request(const Ipv4& local, std::uint16_t port,
                                                         const Nonce& nonce);

// A PCP MAP success response to the request that carried `nonce`: at least 60
// bytes, version 2, opcode 0x81, result 0, the same nonce. Nothing otherwise. The
// external address is IPv4 when the field holds an IPv4-mapped address, else IPv6.
// A zero port or lifetime is returned as it stands (the caller decides).
[[nodiscard]] std::optional<Granted> pcp_parse_map(ByteView answer, const Nonce& nonce);

// NAT-PMP external address request: 00 00.
[[nodiscard]] ByteArray<2> natpmp_external_request();
// Its answer (at least 12 bytes, version 0, opcode 128, result 0): the external
// IPv4 address. Nothing otherwise.
[[nodiscard]] std::optional<Ipv4> natpmp_parse_external(ByteView answer);

// NAT-PMP UDP mapping request: 00 01 00 00, internal port, suggested external port
// (both `port`), lifetime 3,600.
[[nodiscard]] ByteArray<12> natpmp_map_request(std::uint16_t port);
// Its answer (at least 16 bytes, version 0, opcode 129, result 0) for internal port
// `port`, with a non-zero external port and lifetime. `external` of the result is
// left unset: NAT-PMP reports the address in the other answer.
[[nodiscard]] std::optional<Granted> natpmp_parse_map(ByteView answer, std::uint16_t port);

}  // namespace wxr::portmap
