/*
 * Encodes swarm frames to bytes and back, and splits and rejoins the media segments they carry.
 * Each frame opens with a magic byte and a kind byte; Frame::encode picks a layout by visiting the
 * body, and Frame::decode checks the length for the kind before a reader touches the fields.
 * Segments split by pieces() are gathered by Assembler per peer, seq and layer, in whatever order
 * they arrive. chunks() and ChunkJoiner are a plainer pair without an index, so order matters
 * there. Both collectors keep unfinished data between calls, and neither takes a lock.
 */
#include "calls/swarmwire.h"

#include <algorithm>

#include "base/wire.h"

namespace wxr::calls::swarmwire {
namespace {

// Whole-frame lengths, prefix included: 2 + 4 + 1 for a want; a reply adds a reason byte and a
// 16-bit wait, 2 + 4 + 1 + 1 + 2. Decoding demands them exactly.
constexpr std::size_t kWantLen = 7;
constexpr std::size_t kReplyLen = 10;
constexpr std::uint8_t kMaxLayer = 3;

// body only sizes the reservation; a wrong value costs an allocation, not correctness.
wire::Writer start(Kind kind, std::size_t body) {
  Bytes buf;
  buf.reserve(2 + body);
  wire::Writer w(std::move(buf));
  w.put_u8(kMagic).put_u8(static_cast<std::uint8_t>(kind));
  return w;
}

struct Encoder {
  Bytes operator()(const Have& h) const {
    // Entries past the cap are dropped from the tail, because read_have refuses a frame that
    // claims more.
    const std::size_t n = std::min(h.entries.size(), kMaxHaveEntries);
    auto w = start(Kind::Have, 5 * n + 3);
    w.put_u8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.put_u32(h.entries[i].seq).put_u8(h.entries[i].mask);
    w.put_u16(h.delay);
    return std::move(w).finish();
  }
  Bytes operator()(const Want& m) const {
    auto w = start(Kind::Want, kWantLen);
    w.put_u32(m.seq).put_u8(m.layer);
    return std::move(w).finish();
  }
  Bytes operator()(const Reply& m) const {
    auto w = start(Kind::Reply, kReplyLen);
    w.put_u32(m.seq).put_u8(m.layer).put_u8(static_cast<std::uint8_t>(m.reason)).put_u16(m.wait);
    return std::move(w).finish();
  }
  Bytes operator()(const Piece& p) const {
    auto w = start(Kind::Piece, kPieceHeader + p.data.size());
    w.put_u32(p.seq).put_u8(p.layer).put_u16(p.index).put_u16(p.count).put_u32(p.total);
    w.put(p.hash).put(p.signature).put(p.data);
    return std::move(w).finish();
  }
  Bytes operator()(const Key& k) const {
    auto w = start(Kind::Key, kKeyFrame);
    w.put_u32(k.generation).put_u64(k.key_id).put(k.base_key.view()).put(k.signature);
    return std::move(w).finish();
  }
};

// The readers below run after the length check, so no read can fall short.
std::optional<Frame> read_have(wire::Reader& r, std::size_t len) {
  const std::uint8_t n = *r.u8();
  // Prefix 2, count 1, entries 5 each, delay 2: two entries make exactly 15 bytes. A short or
  // padded frame is refused before anything is reserved.
  if (n > kMaxHaveEntries || len != 5u * n + 5) return std::nullopt;
  Have h;
  h.entries.reserve(n);
  for (std::uint8_t i = 0; i < n; ++i) {
    const std::uint32_t seq = *r.u32();
    h.entries.push_back({seq, *r.u8()});
  }
  h.delay = *r.u16();
  return Frame{std::move(h)};
}

std::optional<Frame> read_want(wire::Reader& r) {
  // Braced initialisers are evaluated left to right, so seq is read before layer; plain call
  // arguments would not promise that.
  Want m{*r.u32(), *r.u8()};
  if (m.layer > kMaxLayer) return std::nullopt;
  return Frame{m};
}

std::optional<Frame> read_reply(wire::Reader& r) {
  const std::uint32_t seq = *r.u32();
  const std::uint8_t layer = *r.u8(), reason = *r.u8();
  // The range check must precede the cast below, so that Reason never holds a value above NotHeld.
  if (layer > kMaxLayer || reason > static_cast<std::uint8_t>(Reason::NotHeld)) {
    return std::nullopt;
  }
  return Frame{Reply{seq, layer, static_cast<Reason>(reason), *r.u16()}};
}

std::optional<Frame> read_piece(wire::Reader& r) {
  Piece p;
  p.seq = *r.u32();
  p.layer = *r.u8();
  p.index = *r.u16();
  p.count = *r.u16();
  p.total = *r.u32();
  // index >= count also refuses a count of zero. Whether count and data length agree with total is
  // left to Assembler::push.
  if (p.layer > kMaxLayer || p.index >= p.count || p.total > kMaxSegment) return std::nullopt;
  p.hash = *r.array<32>();
  p.signature = *r.array<64>();
  const ByteView rest = r.rest();
  p.data.assign(rest.begin(), rest.end());
  return Frame{std::move(p)};
}

// Parses only: the signature is carried along unverified.
std::optional<Frame> read_key(wire::Reader& r) {
  Key k;
  k.generation = *r.u32();
  k.key_id = *r.u64();
  k.base_key = Secret<32>::from(*r.bytes(32));
  k.signature = *r.array<64>();
  return Frame{std::move(k)};
}

// What pieces() puts in piece index of a segment of total bytes.
std::size_t piece_len(std::uint32_t total, std::uint16_t index) {
  // For a total of 2 * kPieceData + 10, indexes 0 and 1 are full, index 2 holds 10 bytes and index
  // 3 holds none.
  const std::size_t begin = std::size_t{index} * kPieceData;
  return begin >= total ? 0 : std::min(kPieceData, total - begin);
}

// Rounds up, with a minimum of one so that an empty segment still travels as a single empty piece.
std::uint16_t piece_count(std::size_t total) {
  return static_cast<std::uint16_t>(
      std::max<std::size_t>(1, (total + kPieceData - 1) / kPieceData));
}

}  // namespace

Bytes Frame::encode() const { return std::visit(Encoder{}, body); }

std::optional<Frame> Frame::decode(ByteView bytes) {
  if (bytes.size() < 2 || bytes[0] != kMagic) return std::nullopt;
  const std::size_t len = bytes.size();
  wire::Reader r(bytes.subspan(2));
  switch (bytes[1]) {
    case static_cast<std::uint8_t>(Kind::Have):
      return len >= 3 ? read_have(r, len) : std::nullopt;
    case static_cast<std::uint8_t>(Kind::Want):
      return len == kWantLen ? read_want(r) : std::nullopt;
    case static_cast<std::uint8_t>(Kind::Reply):
      return len == kReplyLen ? read_reply(r) : std::nullopt;
    case static_cast<std::uint8_t>(Kind::Piece):
      return len >= kPieceHeader && len <= kMaxPiece ? read_piece(r) : std::nullopt;
    case static_cast<std::uint8_t>(Kind::Key):
      return len == kKeyFrame ? read_key(r) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Every piece repeats total, hash and signature, so whichever arrives first can open the partial.
// The layout is written directly, without building a Piece, and must stay in step with Encoder and
// read_piece.
std::vector<Bytes> pieces(std::uint32_t seq, std::uint8_t layer, const ByteArray<32>& hash,
                          const ByteArray<64>& signature, ByteView data) {
  const std::uint16_t count = piece_count(data.size());
  std::vector<Bytes> out;
  out.reserve(count);
  const auto total = static_cast<std::uint32_t>(data.size());
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t begin = std::size_t{i} * kPieceData;
    const std::size_t n = std::min(kPieceData, data.size() - begin);
    auto w = start(Kind::Piece, kPieceHeader + n);
    w.put_u32(seq).put_u8(layer).put_u16(i).put_u16(count).put_u32(total);
    w.put(hash).put(signature).put(data.subspan(begin, n));
    out.push_back(std::move(w).finish());
  }
  return out;
}

std::vector<Bytes> chunks(std::uint32_t seq, std::uint8_t layer, ByteView data, std::size_t size) {
  // A size of zero would divide by zero below. Ten bytes at size 4 give (10 + 3) / 4 = 3 chunks of
  // 4, 4 and 2; empty data gives one empty chunk marked last.
  size = std::max<std::size_t>(size, 1);
  const std::size_t count = std::max<std::size_t>(1, (data.size() + size - 1) / size);
  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * size, n = std::min(size, data.size() - begin);
    Bytes buf;
    buf.reserve(kChunkHeader + n);
    wire::Writer w(std::move(buf));
    w.put_u32(seq).put_u8(layer).put_u8(i + 1 == count ? kLastChunk : 0);
    w.put(data.subspan(begin, n));
    out.push_back(std::move(w).finish());
  }
  return out;
}

// The result contains the base key, hence SecretBytes rather than Bytes.
SecretBytes key_msg(std::string_view meeting_id, std::uint32_t generation, std::uint64_t key_id,
                    ByteView base_key) {
  SecretBytes out;
  out.append(as_bytes(kKeyLabel));
  out.append(as_bytes(meeting_id));
  out.append(as_bytes("|"));
  ByteArray<12> ints{};
  // Most significant byte first, whatever the host's order: generation 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) ints[i] = static_cast<std::uint8_t>(generation >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) ints[4 + i] = static_cast<std::uint8_t>(key_id >> (56 - 8 * i));
  out.append(ints);
  out.append(base_key);
  return out;
}

// Appends in arrival order and returns the segment on the last chunk; nothing here detects a
// repeated or missing chunk.
std::optional<Bytes> ChunkJoiner::push(std::uint32_t seq, std::uint8_t layer, bool last,
                                       ByteView data) {
  const std::pair key{seq, layer};
  auto it = buffers_.find(key);
  if (it == buffers_.end()) {
    // Evicts the lowest seq before inserting, so the new buffer cannot be the victim.
    if (buffers_.size() >= kMaxBuffers) buffers_.erase(buffers_.begin());
    it = buffers_.emplace(key, Bytes{}).first;
  }
  if (it->second.size() + data.size() > kMaxSegment) {
    buffers_.erase(it);
    return std::nullopt;
  }
  it->second.insert(it->second.end(), data.begin(), data.end());
  if (last) {
    Bytes whole = std::move(it->second);
    buffers_.erase(it);
    return whole;
  }
  // In 64 bits: seqs near 2^32 must not wrap and empty the joiner.
  const auto below = buffers_.begin();
  // At seq 100, buffers up to 91 go and 92 stays. The scan stops at the first recent one, so it
  // relies on buffers_ being ordered by seq.
  auto end = below;
  while (end != buffers_.end() && std::uint64_t{end->first.first} + 8 < seq) ++end;
  buffers_.erase(below, end);
  return std::nullopt;
}

// A peer at its quota loses its own oldest partial, never another peer's. If the table is still
// full after expiry, the newcomer is refused, which keeps partials_ within max_.
bool Assembler::make_room(std::uint32_t peer, std::uint64_t now) {
  const auto first = partials_.lower_bound({peer, 0, 0});
  auto oldest = partials_.end();
  std::size_t own = 0;
  for (auto it = first; it != partials_.end() && std::get<0>(it->first) == peer; ++it, ++own) {
    if (oldest == partials_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (own >= kMaxPerPeer) partials_.erase(oldest);
  if (partials_.size() >= max_) expire(now);
  return partials_.size() < max_;
}

std::optional<Segment> Assembler::push(std::uint32_t peer, std::uint64_t now, Piece p) {
  // Count and length must be what total implies, so the slots allocated below are bounded by
  // kMaxSegment and full slots add up to total.
  if (p.index >= p.count || p.total > kMaxSegment || p.count != piece_count(p.total) ||
      p.data.size() != piece_len(p.total, p.index)) {
    return std::nullopt;
  }
  const PartialKey key{peer, p.seq, p.layer};
  auto it = partials_.find(key);
  // A differing header restarts the partial, so bytes of two versions of a segment never mix. The
  // key includes the peer, so one peer cannot disturb another's.
  if (it != partials_.end() && (it->second.slots.size() != p.count || it->second.total != p.total ||
                                it->second.hash != p.hash || it->second.signature != p.signature)) {
    partials_.erase(it);
    it = partials_.end();
  }
  if (it == partials_.end()) {
    if (!make_room(peer, now)) return std::nullopt;
    Partial fresh;
    fresh.slots.resize(p.count);
    fresh.total = p.total;
    fresh.hash = p.hash;
    fresh.signature = p.signature;
    fresh.created = now;
    it = partials_.emplace(key, std::move(fresh)).first;
  }
  Partial& part = it->second;
  auto& slot = part.slots[p.index];
  // The first copy wins, and received counts each slot once. Finished segments are not remembered:
  // a later duplicate opens a new partial, or completes again if the segment has one piece.
  if (slot) return std::nullopt;
  slot = std::move(p.data);
  if (++part.received < part.slots.size()) return std::nullopt;

  Segment seg{peer, p.seq, p.layer, part.hash, part.signature, {}};
  if (part.slots.size() == 1) {
    seg.data = std::move(*part.slots[0]);
  } else {
    seg.data.reserve(part.total);
    for (const auto& s : part.slots) seg.data.insert(seg.data.end(), s->begin(), s->end());
  }
  partials_.erase(it);
  // part died with the erase, so the total comes from p, whose data alone was moved out.
  if (seg.data.size() != p.total) return std::nullopt;
  return seg;
}

// Age runs from the first piece and later ones do not extend it. Testing now >= created first
// keeps the unsigned subtraction from wrapping and expiring a partial stamped later than now.
void Assembler::expire(std::uint64_t now) {
  std::erase_if(partials_, [&](const auto& kv) {
    return now >= kv.second.created && now - kv.second.created >= ttl_;
  });
}

}  // namespace wxr::calls::swarmwire
