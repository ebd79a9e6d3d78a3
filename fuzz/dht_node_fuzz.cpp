// The whole DHT state machine: arbitrary datagrams from a handful of addresses at
// arbitrary times, interleaved with timer calls and lookups. Nothing may crash and
// every bounded structure must stay within its bound.
//
// Keeps nothing between inputs: the node, with its constant random source, is made per
// input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "overlay/dht.h"

namespace {

using namespace wxr;

std::uint8_t take(std::span<const std::uint8_t>& in) {
  if (in.empty()) return 0;
  const std::uint8_t b = in[0];
  in = in.subspan(1);
  return b;
}

SocketAddr source(std::uint8_t n) {
  if (n & 0x80) {
    ByteArray<16> ip{};
    ip[0] = 0x20;
    ip[1] = 0x01;
    ip[15] = n & 0x07;
    return SocketAddr::v6(ip, 4000 + (n & 1));
  }
  return SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(n & 0x0f)}, 4000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  dht::NodeId own;
  own.fill(0x55);
  dht::Dht d(own, 1, [](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0x42;
  });
  std::uint64_t now = 1'800'000'000ull * 1'000'000ull;
  while (!in.empty()) {
    const std::uint8_t op = take(in);
    now += static_cast<std::uint64_t>(take(in)) << (op & 0x18);  // steps up to ~70 min
    switch (op & 0x07) {
      case 0:
      case 1:
      case 2: {  // a datagram: length byte, then that many bytes
        const std::size_t want = take(in) * 4u;
        const SocketAddr from = source(take(in));
        const std::size_t len = std::min(want, in.size());
        d.handle(now, from, in.first(len));
        in = in.subspan(len);
        break;
      }
      case 3: {  // an answer echoing a pending transaction id, body from the input
        if (d.pending().empty() || in.size() < 34) break;
        const auto [txid, p] = *d.pending().begin();  // a copy: handle erases the entry
        Bytes dg(in.begin(), in.begin() + std::min<std::size_t>(in.size(), 600));
        dg[0] = static_cast<std::uint8_t>(0x80 | (dg[0] & 0x07));
        for (int i = 0; i < 8; ++i)
          dg.insert(dg.begin() + 1 + i, static_cast<std::uint8_t>(txid >> (56 - 8 * i)));
        d.handle(now, p.addr, dg);
        in = in.subspan(std::min<std::size_t>(in.size(), 600));
        break;
      }
      case 4:
        d.on_timeout(now);
        break;
      case 5: {
        dht::NodeId target{};
        target[0] = take(in);
        d.start_lookup(
            now, target,
            dht::LookupKind{op & 0x40 ? dht::LookupKind::V{dht::LookupKind::FindValue{}}
                                      : dht::LookupKind::V{dht::LookupKind::FindNode{}}});
        break;
      }
      case 6:
        (void)d.import_nodes(now, d.export_nodes());
        break;
      default:
        while (d.poll_transmit()) {
        }
        while (d.poll_event()) {
        }
        break;
    }
    if (d.table().size() > dht::BUCKET_COUNT * dht::BUCKET_SIZE) __builtin_trap();
    if (d.outgoing_size() > dht::OUTGOING_MAX) __builtin_trap();
    if (d.peer_cookie_count() > dht::PEER_COOKIES_MAX) __builtin_trap();
    if (d.relays(now).size() > dht::RELAY_LIST_MAX) __builtin_trap();
  }
  d.on_timeout(now + 3'600'000'000ull);
  if (!d.pending().empty() || d.lookup_count() != 0) __builtin_trap();
  return 0;
}
