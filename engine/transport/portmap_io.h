#pragma once
// The network exchanges of port mapping, as tasks on the engine runtime: one UDP
// request and its answer, one SSDP search, one HTTP exchange. Each is bounded in
// time and in the bytes it keeps; none reports why it failed.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/addr.h"
#include "runtime/runtime.h"

namespace wxr::portmap {

inline constexpr std::size_t kMaxUdpAnswer = 1500;
inline constexpr std::size_t kMaxSsdpAnswer = 2048;
inline constexpr std::size_t kMaxHttpResponse = 65536;
// SSDP datagrams from other sources looked at, at most, while waiting for the gateway.
inline constexpr std::size_t kMaxSsdpDatagrams = 32;

// Sends `request` to `target` from a new socket bound to 0.0.0.0:0 and waits up to
// `limit` for a datagram (at most 1,500 bytes kept) whose source IP is the target's
// (the port is not compared); datagrams from other addresses are ignored. Two
// attempts. Nothing on a bind or send error or when both attempts time out.
runtime::Task<std::optional<Bytes>> udp_exchange(SocketAddr target, Bytes request,
                                                 runtime::Duration limit);

// Sends the SSDP search from a socket bound to (`local`, any port) to `target` and
// waits up to `limit` for the first datagram (at most 2,048 bytes kept) whose source
// IP is one of `from`; others are ignored (at most 32 of them). That datagram, when
// it is UTF-8 text, with its source. Nothing otherwise.
runtime::Task<std::optional<std::pair<std::string, SocketAddr>>> ssdp_discover(
    ByteArray<4> local, SocketAddr target, std::vector<ByteArray<4>> from, runtime::Duration limit);

// Connects to `host` over TCP, writes `request`, reads until the peer closes or
// 65,536 bytes have arrived, all within `limit`. The response when it is UTF-8;
// nothing on any failure.
runtime::Task<std::optional<std::string>> http(SocketAddr host, std::string request,
                                               runtime::Duration limit);

}  // namespace wxr::portmap
