/*
 * Seals and opens push-to-talk packets for a group channel, and decides who holds the floor.
 * Channel derives its key and tag from the group secret and a name, and open passes a packet on
 * after authentication, an optional sender check and a per-sender replay check. Floor is a
 * separate state machine without a clock of its own: local presses, opened messages and periodic
 * ticks change it, each with the caller's time.
 */
#include "mesh/ptt.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>

#include "base/wire.h"
#include "keys/blake3.h"
#include "keys/crypto.h"
#include "mesh/lib.h"

namespace wxr::mesh {

namespace {

constexpr std::string_view kMagic = "WP";
// Part of the key derivation: members with a different label would get other keys and tags and
// could not read each other.
constexpr std::string_view kLabel = "wxr-mesh/v1/ptt/";
constexpr std::uint8_t kMaxPrio = 3;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Saturating arithmetic, so sums near the top of the range and differences below zero stay at the
// limit instead of wrapping.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kNever - b ? kNever : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool valid_kind(std::uint8_t k) { return k >= 1 && k <= 3; }

// Reads the fixed fields without checking them, so the caller must have verified the length and
// the kind byte. A priority above 3 is lowered to 3.
PttMsg read_plain(const Bytes& p) {
  wire::Reader r(p);
  PttMsg m;
  m.sender = *r.array<32>();
  m.kind = static_cast<PttKind>(*r.u8());
  m.seq = *r.u32();
  m.time = *r.u64();
  m.prio = std::min(*r.u8(), kMaxPrio);
  const ByteView rest = r.rest();
  m.payload.assign(rest.begin(), rest.end());
  return m;
}

}  // namespace

std::size_t Channel::SenderHash::operator()(const ByteArray<32>& id) const noexcept {
  Id16 a, b;
  std::copy(id.begin(), id.begin() + 16, a.begin());
  std::copy(id.begin() + 16, id.end(), b.begin());
  // The rotation keeps an id with two equal halves from always hashing to 0.
  return std::rotl(IdHash{}(a), 1) ^ IdHash {}(b);
}

// The key and the tag come from one root under different labels, so the tag, which travels in
// clear, does not reveal the key.
Channel::Channel(const Secret<32>& group_secret, ByteView name) {
  const Secret<32> root(
      blake3::Hasher::keyed(group_secret).update(as_bytes(kLabel)).update(name).finalize());
  key_ = Secret<32>(blake3::keyed_hash(root, as_bytes("key")));
  const ByteArray<32> t = blake3::keyed_hash(root, as_bytes("tag"));
  std::copy(t.begin(), t.begin() + tag_.size(), tag_.begin());
}

Bytes Channel::seal(const PttMsg& msg) const {
  const ByteArray<12> nonce = random<12>();
  wire::Writer header;
  header.buffer().reserve(kHeader + kPlainHeader + msg.payload.size() + 16);
  header.put(as_bytes(kMagic)).put(tag_).put(nonce);
  wire::Writer plain;
  plain.buffer().reserve(kPlainHeader + msg.payload.size());
  plain.put(msg.sender).put_u8(static_cast<std::uint8_t>(msg.kind)).put_u32(msg.seq);
  plain.put_u64(msg.time).put_u8(msg.prio).put(msg.payload);
  // The header so far (magic, tag, nonce) is authenticated along with the ciphertext, so it must
  // be complete before this call. The plaintext is sender 32, kind 1, number 4, time 8 and
  // priority 1, 46 bytes in all, then the payload.
  header.put(mesh::seal(key_, nonce, header.bytes(), plain.bytes()));
  return std::move(header).finish();
}

// Cheap header checks come before decryption. The replay check comes last because it changes
// state: a packet that fails authentication or names a sender other than `from` must not use up a
// number. A null `from` skips the sender comparison.
std::optional<PttMsg> Channel::open(ByteView packet, const ByteArray<32>* from) {
  if (packet.size() < kHeader + 1 || !std::equal(kMagic.begin(), kMagic.end(), packet.begin()) ||
      !std::equal(tag_.begin(), tag_.end(), packet.begin() + 2)) {
    return std::nullopt;
  }
  ByteArray<12> nonce;
  std::copy(packet.begin() + 10, packet.begin() + kHeader, nonce.begin());
  const auto plain =
      crypto::chacha_open(key_, nonce, packet.first(kHeader), packet.subspan(kHeader));
  if (!plain || plain->size() < kPlainHeader || !valid_kind((*plain)[32])) return std::nullopt;
  PttMsg m = read_plain(*plain);
  if ((from && m.sender != *from) || !admit(m)) return std::nullopt;
  return m;
}

std::optional<PttMsg> Channel::open_at(ByteView packet, std::uint64_t now_ms,
                                       const ByteArray<32>* from) {
  auto m = open(packet, from);
  if (!m) return std::nullopt;
  const std::uint64_t gap = m->time > now_ms ? m->time - now_ms : now_ms - m->time;
  if (gap > kMaxAgeMs) return std::nullopt;
  return m;
}

ReplayEntry& Channel::entry_for(const ByteArray<32>& sender, std::uint64_t time) {
  if (const auto it = replay_.find(sender); it != replay_.end()) return it->second;
  // Makes room by forgetting the sender with the oldest packet time. This precedes the insertion,
  // since a new entry starts with the lowest `last` and would be its own victim.
  if (replay_.size() > kMaxSenders) {
    replay_.erase(std::min_element(
        replay_.begin(), replay_.end(),
        [](const auto& x, const auto& y) { return x.second.last < y.second.last; }));
  }
  ReplayEntry& e = replay_[sender];
  e.began = time;
  return e;
}

// Bit d of the window stands for number highest - d. After number 10 the window is 1; number 12
// shifts it to binary 101, and a late 11 sets bit 1, giving 111. A second 11 finds its bit set and
// is refused.
bool Channel::admit(const PttMsg& m) {
  ReplayEntry& e = entry_for(m.sender, m.time);
  if (add_sat(m.time, kMaxAgeMs) < e.last) return false;
  // A packet of the sender's previous sequence: any relay can send it again once the
  // flood filters forget it, and it must not raise `highest` over the new sequence.
  if (add_sat(m.time, kRestartGapMs) < e.began) return false;

  const bool fresh = e.highest == 0 && e.window == 0;
  if (m.time > e.last && m.time - e.last > kRestartGapMs && m.seq <= e.highest) {
    e = ReplayEntry{0, 0, m.time, m.time};  // the sender restarted its numbering
  } else {
    e.last = std::max(e.last, m.time);
    if (m.seq <= e.highest && !fresh) {
      const std::uint32_t d = e.highest - m.seq;
      // Shifting a 64-bit value by 64 or more is undefined, so a number over 63 behind gets no bit
      // and is refused as too old to tell.
      const std::uint64_t bit = d > 63 ? 0 : std::uint64_t{1} << d;
      if (bit == 0 || (e.window & bit) != 0) return false;
      e.window |= bit;
      return true;
    }
  }
  const std::uint32_t d = m.seq - e.highest;
  e.window = d <= 63 ? (e.window << d) | 1 : 1;
  e.highest = m.seq;
  return true;
}

// --- floor ----------------------------------------------------------------------------

void Floor::take(const ByteArray<32>& who, std::uint8_t p, std::uint64_t c, std::uint64_t now_ms) {
  held = true;
  holder = who;
  since = heard = now_ms;
  claim = c;
  prio = p;
}

// A holder of equal or higher priority keeps the floor: against priority 1, a press with 1 is busy
// and one with 2 is granted. Pressing again while holding starts a new turn.
PressResult Floor::press(std::uint8_t p, std::uint64_t now_ms) {
  if (held && holder != me && prio >= p) return PressBusy{holder};
  take(me, p, now_ms, now_ms);
  return PressGranted{now_ms};
}

std::optional<FloorEvent> Floor::on_msg(const PttMsg& msg, std::uint64_t now_ms) {
  if (msg.kind == PttKind::Release) {
    if (!held || holder != msg.sender) return std::nullopt;
    held = false;
    return FloorFree{};
  }
  if (msg.kind != PttKind::Audio && msg.kind != PttKind::Claim) return std::nullopt;
  // Audio carries no claim time, so it cannot win at equal priority, and a holder known just from
  // audio yields to an equal claim.
  const std::uint64_t c = msg.kind == PttKind::Claim ? msg.time : kNever;
  if (!held) {
    take(msg.sender, msg.prio, c, now_ms);
    return FloorTaken{msg.prio, msg.sender};
  }
  if (holder == msg.sender) {
    heard = now_ms;
    return std::nullopt;
  }
  // Equal priorities: the earlier claim wins, then the smaller id, the same on every
  // member's floor, so near-simultaneous presses settle alike everywhere.
  const bool wins = msg.prio > prio || (msg.prio == prio && msg.kind == PttKind::Claim &&
                                        (c < claim || (c == claim && msg.sender < holder)));
  if (!wins) return std::nullopt;
  // Read before take overwrites the holder; it decides whether this member is told that it lost
  // its own turn.
  const bool was_mine = holder == me;
  take(msg.sender, msg.prio, c, now_ms);
  if (was_mine) return FloorPreempted{msg.sender};
  return FloorTaken{msg.prio, msg.sender};
}

// Another holder is released after silence, the own turn after its length, longer at priority 3. A
// span exactly at the limit still holds, and a clock that steps back counts as no time passed.
std::optional<FloorEvent> Floor::tick(std::uint64_t now_ms) {
  if (!held) return std::nullopt;
  if (holder != me) {
    if (sub_sat(now_ms, heard) <= kSilenceMs) return std::nullopt;
    held = false;
    return FloorFree{};
  }
  if (sub_sat(now_ms, since) <= (prio >= 3 ? kLongTurnMs : kTurnMs)) return std::nullopt;
  held = false;
  return FloorTurnLimit{};
}

}  // namespace wxr::mesh
