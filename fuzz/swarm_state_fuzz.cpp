// The swarm network task's state driven without sockets: the first byte picks a
// publisher (its first key issued) or a viewer, then records of [op, peer, length
// (u16, big-endian), bytes] are frames from peers, loopback datagrams, ticks and
// upload flushes at a clock taken from the input, neighbour changes and rekeys.
// Counters stay consistent and nothing crashes, hangs or grows without bound.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "calls/swarmnet.h"
#include "calls/testing/media_fakes.h"

namespace {

using namespace wxr;
using namespace wxr::calls;

PeerId peer(std::uint8_t n) {
  PeerId p;
  p.fill(n & 7);  // a few peers, so that frames meet known state
  return p;
}

swarmnet::Params params(bool publisher) {
  swarmnet::Params p;
  p.meeting_id = "fuzz";
  const Secret<32> seed(ByteArray<32>{7});
  p.host_key = util::Identity::from_seed(seed.view()).public_key();
  p.upload_kbps = 20'000;
  if (publisher) {
    p.call_seed = seed.clone();
    p.base_key = Bytes(32, 1);
    p.generation = 1;
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool publisher = data[0] & 1;
  swarmnet::State s(params(publisher), nullptr);
  std::vector<swarmnet::Outgoing> out;
  if (publisher) (void)s.rekey(1, Bytes(32, 1), 0, out);
  testing::RecordingClient client;
  std::uint64_t now = 0;
  const SocketAddr front = SocketAddr::v4({127, 0, 0, 1}, 4000);
  std::size_t i = 1;
  while (i + 4 <= size) {
    const std::uint8_t op = data[i];
    const std::uint8_t who = data[i + 1];
    const std::size_t len = std::min<std::size_t>((data[i + 2] << 8) | data[i + 3], size - i - 4);
    const ByteView bytes(data + i + 4, len);
    i += 4 + len;
    now += op >> 4;  // the clock only moves forward
    switch (op & 7) {
      case 0:
        s.on_frame(now * 37, peer(who), bytes, out);
        break;
      case 1:
        (void)s.on_loopback(now * 37, who & 8 ? SocketAddr::v4({10, 0, 0, 1}, 1) : front, bytes,
                            out);
        break;
      case 2: {
        std::vector<Bytes> chunks;
        s.tick(now * 37, out, chunks);
        break;
      }
      case 3:
        if (who & 1) client.connected.insert(peer(who >> 1));
        client.unacked[peer(who >> 2)] = (who & 2) ? 300'000 : 0;
        s.flush_uploads(now * 37, client);
        break;
      case 4:
        (void)s.set_peers_inner({{peer(who), static_cast<std::uint16_t>(len), (who & 8) != 0,
                                  (who & 16) != 0}},
                                {peer(who >> 3)}, out);
        break;
      case 5:
        (void)s.rekey(who, bytes, len, out);
        break;
      case 6:
        (void)s.set_max_tier(who);
        break;
      default:
        out.clear();
        client.sent.clear();
        break;
    }
    if (s.neighbours().size() > 64) __builtin_trap();
    if (out.size() > 100'000) out.clear();
  }
  (void)s.stats().dump();
  return 0;
}
