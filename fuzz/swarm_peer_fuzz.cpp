// A SwarmPeer driven by the input: neighbour sets, haves, chokes, wants, segments
// (real ones from the host, altered ones, and ones of the wrong layer), seeds,
// schedules and ticks, with the clock moving forward by what the input says.
// After every step the peer must keep its promises: no neighbour with two bad
// segments, nothing stored far behind play, wants only for the four seqs from play,
// each once, to a relaying neighbour that holds it.
//
// Keeps nothing between inputs but the host key and its sealed segments.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "calls/swarm.h"

namespace {

using namespace wxr::calls;
using namespace wxr::calls::swarm;
using wxr::Bytes;
using wxr::ByteView;

constexpr std::uint64_t kSeqs = 24;

const wxr::Bytes& base_key() {
  static const Bytes k(32, 0x21);
  return k;
}

SegmentOpener opener() {
  static const auto host = util::Identity::from_seed(Bytes(32, 5)).public_key();
  return SegmentOpener("fuzz", host, base_key(), 3);
}

const std::vector<Sealed>& sealed() {
  static const auto all = [] {
    Segmenter seg("fuzz", util::Identity::from_seed(Bytes(32, 5)), base_key(), 3);
    std::vector<Sealed> out;
    for (std::uint64_t s = 0; s < kSeqs; ++s) {
      for (std::uint8_t l = 0; l < kLayers; ++l) {
        out.push_back(*seg.seal(s, l, Bytes(8 + l, static_cast<std::uint8_t>(s))));
      }
    }
    return out;
  }();
  return all;
}

class Input {
 public:
  explicit Input(ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  std::uint8_t u8() { return empty() ? 0 : in_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

void check(const SwarmPeer& p) {
  for (const auto& n : p.neighbours()) {
    if (n.rejected >= kMaxRejected) __builtin_trap();
  }
}

void check_requests(const SwarmPeer& p, std::uint64_t play, const std::vector<Request>& reqs) {
  std::set<std::pair<std::uint64_t, std::uint8_t>> seen;
  for (const auto& r : reqs) {
    if (r.seq < play || r.seq >= play + kLookahead || r.layer >= kLayers) __builtin_trap();
    if (!seen.insert({r.seq, r.layer}).second) __builtin_trap();
    if (p.stored(r.seq, r.layer)) __builtin_trap();
    bool ok = false;
    for (const auto& n : p.neighbours()) {
      ok |= n.index == r.index && (n.role & role::kRelays) && n.holds(r.seq, r.layer);
    }
    if (!ok) __builtin_trap();
  }
}

void step(Input& in, SwarmPeer& p, std::uint64_t& now, util::Mulberry32& rnd) {
  const std::uint32_t from = in.u8() % 8;
  const std::uint64_t seq = in.u8() % (kSeqs + 4);
  const std::uint8_t layer = in.u8() % 5;
  switch (in.u8() % 10) {
    case 0: {
      std::vector<Candidate> cands;
      for (std::uint8_t n = in.u8() % 8; n > 0; --n) {
        const std::uint8_t b = in.u8();
        cands.push_back({static_cast<std::uint32_t>(b % 8), in.u16(), (b & 8) != 0, (b & 16) != 0});
      }
      p.set_neighbours(cands);
      break;
    }
    case 1:
      p.on_have(from, seq, in.u8(), now + in.u16());
      break;
    case 2:
      p.on_choke(from, seq, layer, now + in.u16());
      break;
    case 3: {
      const auto a = p.on_request(now, seq, layer);
      if (a.kind == Answer::Kind::Serve && (!a.segment.sealed || a.segment.header.seq != seq)) {
        __builtin_trap();
      }
      break;
    }
    case 4:
    case 5: {
      const auto& s = sealed()[(seq % kSeqs) * kLayers + layer % kLayers];
      Bytes bytes = s.bytes;
      SegmentHeader h = s.header;
      const std::uint8_t how = in.u8();
      if (how & 1) bytes[how % bytes.size()] ^= 1;
      if (how & 2) h.layer = layer;
      if (how & 4) h.seq = seq;
      const bool good =
          h.layer < kLayers && verify_segment(p.opener().host_key(), "fuzz", h, bytes);
      if (p.on_segment(from, h, bytes) != good) __builtin_trap();
      if (good && !p.open(h.seq, h.layer)) __builtin_trap();
      break;
    }
    case 6:
      if (layer < kLayers) {
        const auto& s = sealed()[(seq % kSeqs) * kLayers + layer];
        p.seed(s.header, s.bytes);
      }
      break;
    case 7: {
      const std::uint64_t play = p.play();
      check_requests(p, play, p.schedule(now, rnd));
      break;
    }
    case 8: {
      now += in.u16() % 3'000;
      const std::uint64_t before = p.play();
      const auto plays = p.tick(now);
      if (plays.size() != p.play() - before) __builtin_trap();
      const std::uint64_t keep = p.play() > kKeepBehind ? p.play() - kKeepBehind : 0;
      for (std::uint64_t s = 0; s < keep && s < kSeqs + 4; ++s) {
        for (std::uint8_t l = 0; l < kLayers; ++l) {
          if (!plays.empty() && p.stored(s, l)) __builtin_trap();
        }
      }
      break;
    }
    default: {
      const auto [any, mask] = p.advertise(seq);
      if (any != (mask != 0) || mask > 0x0F) __builtin_trap();
      if (p.push_targets().size() > p.neighbours().size()) __builtin_trap();
      break;
    }
  }
  if (p.tier() > p.max_tier()) __builtin_trap();
  check(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(ByteView(data, size));
  Config c;
  const std::uint8_t flags = in.u8();
  c.metered = flags & 1;
  c.relay_off = flags & 2;
  c.desktop = flags & 4;
  c.publisher = flags & 8;
  c.download_kbps = 100.0 * in.u8();
  c.upload_kbps = 100.0 * in.u8();
  SwarmPeer p(c, opener(), in.u8() % 4);
  std::uint64_t now = 0;
  util::Mulberry32 rnd(size);
  while (!in.empty()) step(in, p, now, rnd);
  return 0;
}
