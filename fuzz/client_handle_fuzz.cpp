// The client's receive path: arbitrary datagrams from a few addresses at arbitrary
// times (STUN-shaped, bencoded and node datagrams of every kind), interleaved with
// STUN probes, timer passes and a relay, and everything it sends drained.
#include "client_fuzz_common.h"
#include "overlay/node_wire.h"

namespace {

using namespace wxr;

SocketAddr source(std::uint8_t n) {
  if (n & 0x80) {
    ByteArray<16> ip{};
    ip[0] = 0x20;
    ip[1] = 0x01;
    ip[15] = n & 0x03;
    return SocketAddr::v6(ip, 4000);
  }
  return SocketAddr::v4({192, 0, 2, static_cast<std::uint8_t>(n & 0x07)}, 3478);
}

// A datagram shaped by a lead byte: raw, a STUN answer header, a bencoded text or
// a node datagram of one kind, followed by the input's bytes.
Bytes datagram(client::fuzz::Input& in) {
  const std::uint8_t shape = in.u8();
  const ByteView body = in.bytes(in.u8() * 4u);
  Bytes d;
  switch (shape % 5) {
    case 0:
      break;
    case 1:
      d = {0x01, 0x01,
           0x00, static_cast<std::uint8_t>(body.size() - std::min<std::size_t>(body.size(), 12)),
           0x21, 0x12,
           0xA4, 0x42};
      break;
    case 2:
      d = {'d'};
      break;
    default: {
      static constexpr std::uint8_t kKinds[] = {0x01, 0x02, 0x03, 0x04, 0x05,
                                                0x06, 0x10, 0x20, 0x30, 0x40};
      d = {wire::kVersion, kKinds[(shape >> 3) % std::size(kKinds)]};
      break;
    }
  }
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client::fuzz::Input in{{data, size}};
  auto c = client::fuzz::open_client(client::fuzz::device_store(), ClientConfig::defaults());
  if (!c) return 0;
  std::uint64_t now = client::fuzz::kStart;
  c->start(now);
  c->dht_warm(now);
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    now += static_cast<std::uint64_t>(in.u8()) << (op & 0x18);
    switch (op & 0x07) {
      case 0:
      case 1:
      case 2: {
        const SocketAddr from = source(in.u8());
        c->handle(now, from, datagram(in));
        break;
      }
      case 3:
        c->stun_probe(now, {source(0), source(1)});
        break;
      case 4:
        if (auto due = c->next_timeout(); due && *due <= now) c->on_timeout(now);
        break;
      case 5:
        c->node().set_my_relay(source(in.u8()), ByteArray<32>{});
        break;
      default:
        c->on_timeout(now);
        break;
    }
    while (c->poll_transmit(now)) {
    }
    while (c->poll_event()) {
    }
  }
  (void)c->diag_line(now);
  return 0;
}
