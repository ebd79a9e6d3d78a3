/*
 * Builds, parses, prints and serializes socket addresses. Both families share one ip array, of
 * which IPv4 uses the first four bytes, and parsing and reading end in the v4 and v6 builders.
 * Text can carry a scope id; the wire form holds only family, octets and port.
 */
#include "base/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace wxr {

SocketAddr SocketAddr::v4(ByteArray<4> octets, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  std::copy(octets.begin(), octets.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const ByteArray<16>& octets, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = octets;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

namespace {
constexpr ByteArray<12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The whole string must be a number: 80x, +80 and 65536 all fail, while 00080 is read as 80.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon is taken because IPv6 hosts contain colons. Without brackets such a host goes
  // to the IPv4 branch and fails there.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      auto s = parse_port(host.substr(pct + 1));  // numeric scope ids only
      if (!s) return std::nullopt;
      scope = *s;
      // The scope must be cut off first, as inet_pton takes only the bare address.
      host.resize(pct);
    }
    ByteArray<16> o;
    if (inet_pton(AF_INET6, host.c_str(), o.data()) != 1) return std::nullopt;
    return v6(o, *port, 0, scope);
  }
  ByteArray<4> o;
  if (inet_pton(AF_INET, host.c_str(), o.data()) != 1) return std::nullopt;
  return v4(o, *port);
}

SocketAddr SocketAddr::unmapped() const {
  // Addresses outside ::ffff:0:0/96 come back unchanged; for those inside, the last four bytes are
  // the IPv4 address.
  if (is_v4() || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) return *this;
  return v4({ip[12], ip[13], ip[14], ip[15]}, port);
}

SocketAddr SocketAddr::mapped() const {
  if (is_v6()) return *this;
  ByteArray<16> o{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), o.begin());
  std::copy(ip.begin(), ip.begin() + 4, o.begin() + 12);
  return v6(o, port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  std::string out = "[" + std::string(buf);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

namespace addr {

void write_addr(wire::Writer& w, const SocketAddr& a) {
  // read_addr expects 4 or 6 here, so the enum values are part of the wire format.
  w.put_u8(static_cast<std::uint8_t>(a.family));
  w.put(a.octets());
  w.put_u16(a.port);
}

wire::Result<SocketAddr> read_addr(wire::Reader& r) {
  auto tag = r.u8();
  if (!tag) return std::unexpected(tag.error());
  // The tag fixes the length: 7 bytes in all for IPv4, 19 for IPv6. Input that ends early returns
  // the reader's own error.
  if (*tag == 4) {
    auto o = r.array<4>();
    if (!o) return std::unexpected(o.error());
    auto port = r.u16();
    if (!port) return std::unexpected(port.error());
    return SocketAddr::v4(*o, *port);
  }
  if (*tag == 6) {
    auto o = r.array<16>();
    if (!o) return std::unexpected(o.error());
    auto port = r.u16();
    if (!port) return std::unexpected(port.error());
    return SocketAddr::v6(*o, *port);
  }
  return std::unexpected(WireError::Malformed);
}

}  // namespace addr
}  // namespace wxr
