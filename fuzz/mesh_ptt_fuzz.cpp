// A push-to-talk channel and floor driven by the input: packets the harness seals
// from messages the input describes (sender, kind, seq, sender time, priority),
// raw packets, re-sends of packets already accepted, presses and ticks, all at
// local times taken from the input. Nothing may crash; a packet is never accepted
// twice (at most 256 senders, so nobody is evicted); what opens is what was sealed,
// its priority capped at 3; a remote holder still holding after a tick was heard
// within 1.5 s.
//
// Input: records of [op][sender][seq: u32][sender time offset: i32][dt: u16 ms][prio].
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/wire.h"
#include "mesh/ptt.h"

namespace {

using namespace wxr;

constexpr std::uint64_t kStart = 1'790'000'000'000;
constexpr std::size_t kRecord = 13;

Secret<32> group() {
  ByteArray<32> k;
  k.fill(0x42);
  return Secret<32>(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mesh::Channel ch(group(), as_bytes("umum"));
  const ByteArray<32> me{0xee};
  mesh::Floor floor(me);
  std::vector<Bytes> accepted;
  std::uint64_t now = kStart;
  for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
    wire::Reader r(ByteView(data + at, kRecord));
    const std::uint8_t op = *r.u8();
    const std::uint8_t who = *r.u8();
    const std::uint32_t seq = *r.u32();
    const auto offset = static_cast<std::int32_t>(*r.u32());
    now += *r.u16();
    const std::uint8_t prio = *r.u8();
    const std::uint64_t time = now + static_cast<std::uint64_t>(std::int64_t{offset});

    switch (op % 6) {
      case 0:
      case 1: {
        const mesh::PttMsg m{Bytes(who % 7, 0xab),
                             ByteArray<32>{who},
                             time,
                             seq,
                             static_cast<mesh::PttKind>(op / 6 % 5),
                             prio};
        const Bytes p = ch.seal(m);
        const auto got = op % 6 == 0 ? ch.open(p) : ch.open_at(p, now);
        if (!got) break;
        if (got->kind != m.kind || got->seq != seq || got->time != time) __builtin_trap();
        if (got->sender != m.sender || got->payload != m.payload) __builtin_trap();
        if (got->prio != std::min<std::uint8_t>(prio, 3)) __builtin_trap();
        if (accepted.size() < 512) accepted.push_back(p);
        (void)floor.on_msg(*got, now);
        break;
      }
      case 2:
        if (!accepted.empty() && ch.open(accepted[seq % accepted.size()])) __builtin_trap();
        break;
      case 3: {
        Bytes raw(data + at, data + size);
        if (ch.open_at(raw, now)) __builtin_trap();  // forging takes the key
        break;
      }
      case 4:
        (void)floor.press(prio % 4, now);
        break;
      default:
        (void)floor.tick(now);
        if (floor.held && floor.holder != me && now - floor.heard > mesh::Floor::kSilenceMs &&
            now >= floor.heard) {
          __builtin_trap();
        }
        break;
    }
    if (ch.senders() > 256) __builtin_trap();
    if (floor.held && floor.prio > 3) __builtin_trap();
  }
  return 0;
}
