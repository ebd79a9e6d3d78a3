#include "calls/swarm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/wire.h"
#include "keys/crypto.h"

namespace wxr::calls::swarm {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kWindow = 32;
constexpr double kReserveKbps = 4'000;  // how long a reservation books a neighbour

std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }

std::uint64_t wait_of(std::uint64_t busy_until, std::uint64_t now) {
  return busy_until > now ? busy_until - now : 0;
}

}  // namespace

std::uint64_t layer_bytes(std::uint8_t layer) {
  if (layer == 0) return 5'000;
  if (layer >= kLayers) return 0;
  return static_cast<std::uint64_t>(std::llround((kTierKbps[layer] - 40) * 1000 * 0.125));
}

std::uint8_t max_tier_for(double download_kbps) {
  const double x = 0.8 * download_kbps;
  for (std::uint8_t t = kMaxTier; t > 0; --t) {
    if (x >= kTierKbps[t]) return t;
  }
  return 0;
}

Layers pull_layers(std::uint8_t tier, bool hedge) {
  if (tier == 0) return {{0}, 1};
  if (tier >= kMaxTier && hedge) return {{0, 2, 3}, 3};
  return {{0, std::min(tier, kMaxTier)}, 2};
}

PlayedTier played_tier(const std::array<bool, 4>& holds, std::uint8_t tier) {
  tier = std::min(tier, kMaxTier);
  if (!holds[0] || tier == 0) return {holds[0], tier};
  for (std::uint8_t t = tier; t >= 2; --t) {
    if (holds[t]) return {true, t};
  }
  return {true, static_cast<std::uint8_t>(holds[1] ? 1 : 0)};
}

Bytes signing_input(std::string_view meeting_id, std::uint64_t seq, std::uint8_t layer,
                    const ByteArray<32>& hash) {
  Bytes buf;
  buf.reserve(kSegLabel.size() + meeting_id.size() + 1 + 8 + 1 + 32);
  wire::Writer w(std::move(buf));
  w.put(as_bytes(kSegLabel)).put(as_bytes(meeting_id)).put(as_bytes("|"));
  w.put_u64(seq).put_u8(layer).put(hash);
  return std::move(w).finish();
}

SegmentHeader sign_segment(const util::Identity& identity, std::string_view meeting_id,
                           std::uint64_t seq, std::uint8_t layer, ByteView sealed) {
  SegmentHeader h;
  h.hash = util::sha256(sealed);
  h.seq = seq;
  h.layer = layer;
  h.signature = identity.sign(signing_input(meeting_id, seq, layer, h.hash));
  return h;
}

bool verify_segment(ByteView host_key, std::string_view meeting_id, const SegmentHeader& header,
                    ByteView sealed) {
  if (util::sha256(sealed) != header.hash) return false;
  return util::verify(host_key, signing_input(meeting_id, header.seq, header.layer, header.hash),
                      header.signature);
}

// --- Segmenter ---

Segmenter::Segmenter(std::string meeting_id, util::Identity identity, ByteView base_key,
                     std::uint64_t key_id)
    : meeting_id_(std::move(meeting_id)),
      identity_(std::move(identity)),
      key_(sframe::SFrameKey::derive(base_key, key_id)),
      key_id_(key_id),
      base_key_(base_key) {}

std::optional<Sealed> Segmenter::seal(std::uint64_t seq, std::uint8_t layer, ByteView payload) {
  if (layer >= kLayers || seq >= kSeqLimit) return std::nullopt;
  if (last_[layer] && seq <= *last_[layer]) return std::nullopt;
  Sealed out;
  out.bytes = key_.encrypt(key_id_, counter(seq, layer), payload);
  out.header = sign_segment(identity_, meeting_id_, seq, layer, out.bytes);
  last_[layer] = seq;
  return out;
}

void Segmenter::rekey(ByteView base_key, std::uint64_t key_id) {
  const bool same = key_id == key_id_ && base_key.size() == base_key_.size() &&
                    crypto::ct_eq(base_key, base_key_.view());
  key_ = sframe::SFrameKey::derive(base_key, key_id);
  key_id_ = key_id;
  if (same) return;
  base_key_ = SecretBytes(base_key);
  last_ = {};
}

// --- SegmentOpener ---

SegmentOpener::SegmentOpener(std::string meeting_id, const ByteArray<32>& host_key)
    : meeting_id_(std::move(meeting_id)), host_key_(host_key) {}

SegmentOpener::SegmentOpener(std::string meeting_id, const ByteArray<32>& host_key,
                             ByteView base_key, std::uint64_t key_id)
    : SegmentOpener(std::move(meeting_id), host_key) {
  current_ = std::make_unique<sframe::SFrameKey>(sframe::SFrameKey::derive(base_key, key_id));
}

bool SegmentOpener::accept_key(ByteView key_message, ByteView signature, ByteView base_key,
                               std::uint64_t key_id) {
  const std::size_t tail = 8 + base_key.size();
  if (key_message.size() < tail) return false;
  ByteArray<8> id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(key_id >> (56 - 8 * i));
  const ByteView ends = key_message.last(tail);
  if (!std::equal(id.begin(), id.end(), ends.begin()) ||
      !std::equal(base_key.begin(), base_key.end(), ends.begin() + 8)) {
    return false;
  }
  if (!util::verify(host_key_, key_message, signature)) return false;
  if (current_) {
    previous_[1] = std::move(previous_[0]);  // the oldest is freed and wiped here
    previous_[0] = std::move(current_);
  }
  current_ = std::make_unique<sframe::SFrameKey>(sframe::SFrameKey::derive(base_key, key_id));
  return true;
}

std::optional<Bytes> SegmentOpener::open(const SegmentHeader& header, ByteView sealed) const {
  const sframe::SFrameKey* keys[] = {current_.get(), previous_[0].get(), previous_[1].get()};
  for (const auto* key : keys) {
    if (!key) continue;
    auto opened = key->decrypt(sealed);
    if (!opened) continue;
    if (opened->ctr != counter(header.seq, header.layer)) return std::nullopt;
    return std::move(opened->plaintext);
  }
  return std::nullopt;
}

const void* SegmentOpener::key_slot(std::size_t i) const {
  if (i == 0) return current_.get();
  return i <= kPrevious ? previous_[i - 1].get() : nullptr;
}

// --- Nbr ---

void Nbr::mark(std::uint64_t seq, std::uint8_t layer) {
  if (seq > kU32Max || layer >= kLayers || seq < base) return;
  if (seq >= std::uint64_t{base} + kWindow) {
    const std::uint64_t new_base = seq - (kWindow - 1);
    const std::uint64_t shift = new_base - base;
    for (auto& bits : held) bits = shift >= kWindow ? 0 : bits >> shift;
    base = static_cast<std::uint32_t>(new_base);
  }
  held[layer] |= std::uint32_t{1} << (seq - base);
}

bool Nbr::holds(std::uint64_t seq, std::uint8_t layer) const {
  if (layer >= kLayers || seq < base || seq >= std::uint64_t{base} + kWindow) return false;
  return (held[layer] >> (seq - base) & 1u) != 0;
}

// --- SwarmPeer ---

SwarmPeer::SwarmPeer(const Config& config, SegmentOpener opener, std::uint64_t play)
    : config_(config),
      opener_(std::move(opener)),
      play_(play),
      max_(max_tier_for(config.download_kbps)) {
  tier_ = std::min<std::uint8_t>(max_, 2);
}

void SwarmPeer::set_neighbours(const std::vector<Candidate>& candidates) {
  std::vector<Nbr> next;
  next.reserve(candidates.size());
  for (const auto& n : nbrs_) {
    const bool kept = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const Candidate& c) { return c.index == n.index; });
    if (kept) next.push_back(n);
  }
  for (const auto& c : candidates) {
    const bool present =
        std::any_of(next.begin(), next.end(), [&](const Nbr& n) { return n.index == c.index; });
    if (present) continue;
    Nbr n;
    n.index = c.index;
    n.base = clamp32(play_);
    n.rtt_ms = c.rtt_ms;
    n.role = c.seed ? role::kRelays | role::kSeed : c.relays ? role::kRelays : 0;
    next.push_back(n);
  }
  nbrs_ = std::move(next);
}

Nbr* SwarmPeer::find(std::uint32_t index) {
  for (auto& n : nbrs_) {
    if (n.index == index) return &n;
  }
  return nullptr;
}

void SwarmPeer::on_have(std::uint32_t from, std::uint64_t seq, std::uint8_t mask,
                        std::uint64_t until) {
  Nbr* n = find(from);
  if (!n) return;
  for (std::uint8_t l = 0; l < kLayers; ++l) {
    if (mask >> l & 1u) n->mark(seq, l);
  }
  n->busy_until = clamp32(until);
}

void SwarmPeer::on_choke(std::uint32_t from, std::uint64_t seq, std::uint8_t layer,
                         std::uint64_t until) {
  if (Nbr* n = find(from)) n->busy_until = clamp32(until);
  const auto it = inflight_.find({seq, layer});
  if (it != inflight_.end() && it->second.index == from) inflight_.erase(it);
}

Answer SwarmPeer::on_request(std::uint64_t now, std::uint64_t seq, std::uint8_t layer) {
  if (!hedge()) {
    ++counters_.refused_metered;
    return {Answer::Kind::Refused, 0, {}};
  }
  const auto it = store_.find({seq, layer});
  if (it == store_.end()) return {Answer::Kind::NotHeld, 0, {}};
  if (wait_of(busy_until_, now) > kMaxWaitMs) {
    ++counters_.choked;
    return {Answer::Kind::Busy, busy_until_, {}};
  }
  const std::size_t len = it->second.sealed->size();
  const double rate = std::max(share() * config_.upload_kbps, 1.0);
  busy_until_ = std::max(now, busy_until_) +
                static_cast<std::uint64_t>(std::ceil(static_cast<double>(len) * 8 / rate));
  ++counters_.served;
  counters_.served_bytes += len;
  return {Answer::Kind::Serve, busy_until_, it->second};
}

bool SwarmPeer::on_segment(std::uint32_t from, const SegmentHeader& header, Bytes sealed) {
  // Only a counter: the time spent never steers a decision.
  const auto start = std::chrono::steady_clock::now();
  if (header.layer < kLayers &&
      verify_segment(opener_.host_key(), opener_.meeting_id(), header, sealed)) {
    ++counters_.verified;
    inflight_.erase({header.seq, header.layer});
    if (Nbr* n = find(from)) n->mark(header.seq, header.layer);
    store_[{header.seq, header.layer}] = {header, std::make_shared<const Bytes>(std::move(sealed))};
    counters_.verify_ns +=
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    return true;
  }
  ++counters_.rejected;
  if (Nbr* n = find(from)) n->rejected = static_cast<std::uint8_t>(std::min(n->rejected + 1, 255));
  std::erase_if(nbrs_, [](const Nbr& n) { return n.rejected >= kMaxRejected; });
  return false;
}

void SwarmPeer::seed(const SegmentHeader& header, Bytes sealed) {
  store_[{header.seq, header.layer}] = {header, std::make_shared<const Bytes>(std::move(sealed))};
}

const Stored* SwarmPeer::stored(std::uint64_t seq, std::uint8_t layer) const {
  const auto it = store_.find({seq, layer});
  return it == store_.end() ? nullptr : &it->second;
}

std::optional<Bytes> SwarmPeer::open(std::uint64_t seq, std::uint8_t layer) const {
  const Stored* s = stored(seq, layer);
  if (!s) return std::nullopt;
  return opener_.open(s->header, *s->sealed);
}

std::pair<bool, std::uint8_t> SwarmPeer::advertise(std::uint64_t seq) const {
  if (!hedge()) return {false, 0};
  std::uint8_t mask = 0;
  for (std::uint8_t l = 0; l < kLayers; ++l) {
    if (store_.contains({seq, l})) mask |= static_cast<std::uint8_t>(1u << l);
  }
  return {mask != 0, mask};
}

std::vector<std::uint32_t> SwarmPeer::push_targets() const {
  std::vector<const Nbr*> relays;
  for (const auto& n : nbrs_) {
    if (n.role == role::kRelays) relays.push_back(&n);
  }
  std::sort(relays.begin(), relays.end(), [](const Nbr* a, const Nbr* b) {
    return std::tie(a->rtt_ms, a->index) < std::tie(b->rtt_ms, b->index);
  });
  const double carried = std::floor(config_.upload_kbps * share() / (kAllLayersKbps * 1.1));
  const std::size_t n = std::min(relays.size(), static_cast<std::size_t>(std::max(1.0, carried)));
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(relays[i]->index);
  return out;
}

std::optional<std::size_t> SwarmPeer::best_holder(std::uint64_t now, std::uint64_t seq,
                                                  std::uint8_t layer,
                                                  util::Mulberry32& random) const {
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t i = 0; i < nbrs_.size(); ++i) {
    const Nbr& n = nbrs_[i];
    if (!(n.role & role::kRelays) || !n.holds(seq, layer)) continue;
    const std::uint64_t wait = wait_of(n.busy_until, now);
    if (wait > kMaxWaitMs) continue;
    const double cost = n.rtt_ms + ((n.role & role::kSeed) ? kSeedPenaltyMs : 0);
    const double score = random.next() * 40 + cost + static_cast<double>(wait);
    if (!best || score < best_score) best = i, best_score = score;
  }
  return best;
}

std::vector<Request> SwarmPeer::schedule(std::uint64_t now, util::Mulberry32& random) {
  std::vector<Request> out;
  if (config_.publisher) return out;
  std::erase_if(inflight_, [&](const auto& kv) {
    return now >= kv.second.sent_at && now - kv.second.sent_at >= kInflightMs;
  });
  for (std::uint64_t k = 0; k < kLookahead; ++k) {
    const std::uint64_t seq = play_ + k;
    const std::uint8_t tier = pulls_.try_emplace(seq, tier_).first->second;
    for (const std::uint8_t layer : pull_layers(tier, hedge())) {
      if (store_.contains({seq, layer}) || inflight_.contains({seq, layer})) continue;
      const auto best = best_holder(now, seq, layer, random);
      if (!best) continue;
      Nbr& n = nbrs_[*best];
      n.busy_until = clamp32(std::max<std::uint64_t>(now, n.busy_until) +
                             layer_bytes(layer) * 8 / static_cast<std::uint64_t>(kReserveKbps));
      inflight_[{seq, layer}] = {now, n.index};
      out.push_back({seq, n.index, layer});
    }
  }
  return out;
}

void SwarmPeer::update_tier(bool ok, double x) {
  if (ok && x >= 1.2 * kTierKbps[tier_]) {
    ++count_;
    if (count_ >= kTierThreshold && tier_ < max_ && x >= 1.5 * kTierKbps[tier_ + 1]) {
      ++tier_;
      count_ = 0;
    }
    return;
  }
  count_ = 0;
  if (tier_ > 0 && (!ok || x < kTierKbps[tier_])) --tier_;
}

Play SwarmPeer::play_one() {
  std::uint8_t t = tier_;
  if (const auto it = pulls_.find(play_); it != pulls_.end()) {
    t = it->second;
    pulls_.erase(it);
  }
  std::array<bool, 4> holds{};
  for (std::uint8_t l = 0; l < kLayers; ++l) holds[l] = store_.contains({play_, l});
  const PlayedTier p = played_tier(holds, t);
  Play out{p.audio, play_, 0};
  if (p.audio) {
    ++counters_.played[p.tier];
    const bool ok = p.tier >= t;
    if (!ok) ++counters_.fallback;
    update_tier(ok, ok ? 0.8 * config_.download_kbps : 0);
    out.tier = p.tier;
  } else {
    ++counters_.stalls;
    update_tier(false, 0);
  }
  ++play_;
  inflight_.erase(inflight_.begin(), inflight_.lower_bound({play_, 0}));
  const std::uint64_t keep = play_ > kKeepBehind ? play_ - kKeepBehind : 0;
  store_.erase(store_.begin(), store_.lower_bound({keep, 0}));
  pulls_.erase(pulls_.begin(), pulls_.lower_bound(play_));
  return out;
}

std::vector<Play> SwarmPeer::tick(std::uint64_t now) {
  std::vector<Play> out;
  if (config_.publisher || now < kPlayDelayMs) return out;
  const std::uint64_t due = (now - kPlayDelayMs) / 1'000;  // the last seq due
  while (play_ <= due) out.push_back(play_one());
  return out;
}

void SwarmPeer::set_max_tier(std::uint8_t max) {
  max_ = std::min(max, max_tier_for(config_.download_kbps));
  tier_ = std::min(tier_, max_);
}

}  // namespace wxr::calls::swarm
