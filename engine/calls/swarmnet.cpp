/*
 * Runs one swarm participant over a media client and a loopback UDP socket. State makes the
 * decisions around a SwarmPeer; SwarmNet gives it a lock, a clock, the socket and the reader and
 * ticker tasks. A publisher joins front-end datagrams into segments, then seals, stores, announces
 * and pushes them; a viewer assembles and verifies neighbours' pieces, announces them and hands
 * due layers to the front-end. Control frames are collected under the lock and posted after it,
 * while segment pieces wait in uploads_ for flush_uploads. A publisher needs a key before it can
 * publish, and a viewer schedules nothing until a Have sets its clock.
 */
#include "calls/swarmnet.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace wxr::calls::swarmnet {

namespace {

using swarmwire::Frame;
using swarmwire::Reason;

// Takes a signed value so that a time already past gives 0 instead of wrapping: -5 becomes 0,
// 70,000 becomes 65,535.
std::uint16_t clamp_u16(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 65'535));
}

swarm::Config config_of(const Params& p) {
  swarm::Config c;
  c.upload_kbps = p.upload_kbps;
  c.download_kbps = p.download_kbps;
  c.metered = p.metered;
  c.desktop = p.desktop;
  c.relay_off = p.relay_off;
  // Holding the call seed is what makes a participant the publisher; State tests the same field
  // wherever the two roles differ.
  c.publisher = p.call_seed.has_value();
  return c;
}

// Without a base key the opener starts with no key, and nothing opens until on_key accepts an
// announcement.
swarm::SegmentOpener opener_of(const Params& p) {
  if (p.base_key) return {p.meeting_id, p.host_key, *p.base_key, p.key_id};
  return {p.meeting_id, p.host_key};
}

// Packs the first four bytes of the device key, high byte first, so one device always draws the
// same sequence. The low bit is forced on, which rules out a zero seed: bytes 0, 0, 1, 2 give 258,
// then 259.
std::uint32_t random_seed(const PeerId& device) {
  const std::uint32_t v = (std::uint32_t{device[0]} << 24) | (std::uint32_t{device[1]} << 16) |
                          (std::uint32_t{device[2]} << 8) | device[3];
  return v | 1u;
}

std::uint64_t ns_since(runtime::Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::Clock::now() - t).count());
}

}  // namespace

// The peer, opener and generator are built from params_, not from the argument, which has been
// moved from by then; params_ must therefore be initialised before them. Without a shared ledger
// State makes its own, and the seal marks then last no longer than this State.
State::State(Params params, std::shared_ptr<meetmedia::CtrLedger> ledger)
    : params_(std::move(params)),
      ledger_(ledger ? std::move(ledger) : std::make_shared<meetmedia::CtrLedger>()),
      peer_(config_of(params_), opener_of(params_), 0),
      random_(random_seed(params_.device_key)) {
  if (params_.call_seed) signer_.emplace(util::Identity::from_seed(params_.call_seed->view()));
}

// The upload budget in bytes per millisecond, since 1 kbps is 0.125 bytes per ms: 1,000 kbps on a
// non-desktop gives 1,000 x 0.6 x 0.125 = 75. The shares must match SwarmPeer::share(). Zero means
// no relaying, so callers must not divide by it unchecked.
double State::rate() const {
  if (!relays()) return 0;
  return params_.upload_kbps * (params_.desktop ? 0.8 : 0.6) * 0.125;
}

// Converts local time to the swarm clock. The offset may be negative, so the sum is signed and
// stops at 0. Until a Have has set the offset, and throughout on the publisher, both clocks are
// the same.
std::uint64_t State::swarm(std::uint64_t now) const {
  const std::int64_t t = static_cast<std::int64_t>(now) + (synced_ ? offset_ : 0);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// The wait told to neighbours in a Have: how far ahead the upload is booked, 0 when it is already
// free.
std::uint16_t State::delay(std::uint64_t now) const {
  return clamp_u16(static_cast<std::int64_t>(peer_.busy_until()) -
                   static_cast<std::int64_t>(swarm(now)));
}

// Gives each key a small fixed number, its position in keys_, which SwarmPeer uses in place of the
// key. index_ and keys_ must grow together, and entries must keep their positions, because
// neighbours() looks keys up by index without a bounds check.
std::uint32_t State::peer_index(const PeerId& key) {
  const auto [it, added] = index_.try_emplace(key, static_cast<std::uint32_t>(keys_.size()));
  if (added) keys_.push_back(key);
  return it->second;
}

std::vector<PeerId> State::neighbours() const {
  std::vector<PeerId> out;
  out.reserve(peer_.neighbours().size());
  for (const swarm::Nbr& n : peer_.neighbours()) out.push_back(keys_[n.index]);
  return out;
}

// Having an index is not enough: a key keeps its index after it is dropped as a neighbour, so the
// current table is searched too.
bool State::is_neighbour(const PeerId& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  return std::any_of(peer_.neighbours().begin(), peer_.neighbours().end(),
                     [&](const swarm::Nbr& n) { return n.index == it->second; });
}

void State::to_neighbours(const Bytes& frame, bool reliable, const PeerId* except,
                          std::vector<Outgoing>& out) const {
  for (const PeerId& k : neighbours()) {
    if (except && k == *except) continue;
    out.push_back({k, frame, reliable});
  }
}

// Counts frames when they are handed over for posting. Pieces are not in this list; flush_uploads
// counts them once they are sent.
void State::count_out(const std::vector<Outgoing>& out) {
  c_.frames_out += out.size();
  for (const Outgoing& o : out) c_.bytes_out += o.bytes.size();
}

// Answers a want, and also carries the publisher's pushes. A refusal goes out at once as a Reply,
// but a served segment is only queued as pieces, so the caller has to see that a flush follows.
void State::serve_want(std::uint64_t now, const PeerId& key, std::uint64_t seq,
                       std::uint8_t layer, std::vector<Outgoing>& out) {
  const std::uint64_t sw = swarm(now);
  swarm::Answer a = peer_.on_request(sw, seq, layer);
  const auto reply = [&](Reason reason, std::uint16_t wait) {
    out.push_back({key,
                   Frame{swarmwire::Reply{static_cast<std::uint32_t>(seq), layer, reason, wait}}
                       .encode(),
                   true});
  };
  switch (a.kind) {
    case swarm::Answer::Kind::Busy:
      // The Reply carries a wait relative to now, not a time, so the receiver can add it to its
      // own swarm clock.
      reply(Reason::Busy, clamp_u16(static_cast<std::int64_t>(a.busy_until) -
                                    static_cast<std::int64_t>(sw)));
      return;
    case swarm::Answer::Kind::Refused:
      reply(Reason::Refused, 65'535);
      return;
    case swarm::Answer::Kind::NotHeld:
      reply(Reason::NotHeld, 0);
      return;
    case swarm::Answer::Kind::Serve:
      break;
  }
  for (Bytes& p : swarmwire::pieces(static_cast<std::uint32_t>(seq), layer, a.segment.header.hash,
                                    a.segment.header.signature, *a.segment.sealed)) {
    // queued_bytes must follow uploads_ exactly: tick derives the expected end of the upload from
    // it.
    c_.queued_bytes += p.size();
    uploads_.emplace_back(key, std::move(p));
  }
}

// Tells neighbours about one newly stored segment. It is sent unreliably; the Have that tick
// repeats every kSecondMs makes up for a lost one. Nothing is sent when advertise reports nothing,
// as on a metered peer.
void State::announce_have(std::uint64_t now, std::uint64_t seq, std::vector<Outgoing>& out) {
  const auto [any, mask] = peer_.advertise(seq);
  if (!any || mask == 0) return;
  swarmwire::Have have;
  have.entries.push_back({static_cast<std::uint32_t>(seq), mask});
  have.delay = delay(now);
  to_neighbours(Frame{std::move(have)}.encode(), false, nullptr, out);
}

void State::on_frame(std::uint64_t now, const PeerId& key, ByteView bytes,
                     std::vector<Outgoing>& out) {
  ++c_.frames_in;
  c_.bytes_in += bytes.size();
  auto frame = Frame::decode(bytes);
  if (!frame) {
    ++c_.bad_frames;
    return;
  }
  const std::uint32_t from = peer_index(key);
  if (auto* h = std::get_if<swarmwire::Have>(&frame->body)) {
    // A viewer takes its clock from the first Have that has entries: the highest seq in it is
    // taken to begin now. With now 10,000 and seq 50 the offset is 40,000, so swarm time is 50,000
    // and seq 50 plays at 54,000, four seconds later. This must come before `until` is computed
    // below, which uses the new offset.
    if (!params_.call_seed && !synced_ && !h->entries.empty()) {
      std::uint32_t v = 0;
      for (const auto& e : h->entries) v = std::max(v, e.seq);
      offset_ = static_cast<std::int64_t>(v) * 1'000 - static_cast<std::int64_t>(now);
      synced_ = true;
      peer_.set_play(v);
    }
    const std::uint64_t until = swarm(now) + h->delay;
    for (const auto& e : h->entries) {
      peer_.on_have(from, e.seq, e.mask, until);
      newest_ = std::max<std::uint64_t>(newest_.value_or(0), e.seq);
    }
  } else if (const auto* w = std::get_if<swarmwire::Want>(&frame->body)) {
    serve_want(now, key, w->seq, w->layer, out);
  } else if (const auto* r = std::get_if<swarmwire::Reply>(&frame->body)) {
    const std::uint64_t sw = swarm(now);
    // A Busy wait is taken as sent. Other reasons are capped at 5,000 ms and get 401 more, one
    // above swarm::kMaxWaitMs, so that the neighbour counts as too busy to ask for now: NotHeld
    // gives 401 ms, Refused with 65,535 gives 5,401 ms.
    const std::uint64_t until = r->reason == Reason::Busy
                                    ? sw + r->wait
                                    : sw + std::min<std::uint64_t>(r->wait, 5'000) + 401;
    peer_.on_choke(from, r->seq, r->layer, until);
  } else if (auto* p = std::get_if<swarmwire::Piece>(&frame->body)) {
    ++c_.pieces_in;
    auto seg = assembler_.push(from, swarm(now), std::move(*p));
    if (!seg) return;
    swarm::SegmentHeader header{seg->signature, seg->hash, seg->seq, seg->layer};
    // Only a segment that verified and was stored is announced, so unverified data is never
    // offered onward.
    if (peer_.on_segment(from, header, std::move(seg->data))) announce_have(now, seg->seq, out);
  } else if (auto* k = std::get_if<swarmwire::Key>(&frame->body)) {
    on_key(key, *k, bytes, out);
  }
}

// Accepts a key announcement and floods it on. A generation at or below the held one is ignored,
// which also ends the flood when copies come back from other neighbours. The first key is taken
// whatever its generation, because key_frame_ is still empty.
void State::on_key(const PeerId& from, swarmwire::Key& key, ByteView bytes,
                   std::vector<Outgoing>& out) {
  if (key_frame_ && key.generation <= key_generation_) return;
  // The signed message is rebuilt with this peer's own meeting id, so an announcement signed for
  // another meeting does not verify.
  const SecretBytes msg =
      swarmwire::key_msg(params_.meeting_id, key.generation, key.key_id, key.base_key.view());
  if (!peer_.opener().accept_key(msg.view(), key.signature, key.base_key.view(), key.key_id)) {
    ++c_.bad_frames;
    return;
  }
  // The received bytes are forwarded unchanged and kept, so that set_peers_inner can give them to
  // peers added later.
  Bytes frame(bytes.begin(), bytes.end());
  to_neighbours(frame, true, &from, out);
  key_generation_ = key.generation;
  key_frame_ = std::move(frame);
}

void State::tick(std::uint64_t now, std::vector<Outgoing>& out, std::vector<Bytes>& chunks) {
  const double r = rate();
  if (r > 0) {
    // Replaces the peer's own booking with an estimate from what is really queued: 15,000 bytes at
    // 75 bytes per ms make the upload busy for 200 ms. The check above avoids dividing by zero
    // when nothing is relayed.
    peer_.set_busy_until(swarm(now) +
                         static_cast<std::uint64_t>(static_cast<double>(c_.queued_bytes) / r));
  }
  if (!params_.call_seed && synced_ && now >= next_schedule_) {
    next_schedule_ = now + kScheduleMs;
    const std::uint64_t sw = swarm(now);
    for (const swarm::Request& q : peer_.schedule(sw, random_)) {
      if (q.index >= keys_.size()) continue;
      out.push_back(
          {keys_[q.index],
           Frame{swarmwire::Want{static_cast<std::uint32_t>(q.seq), q.layer}}.encode(), true});
    }
    for (const swarm::Play& play : peer_.tick(sw)) {
      if (!play.played) continue;
      // Layers that are not stored or do not open are skipped, so a tier 2 play fetched as layers
      // 0 and 2 delivers those two and passes over layer 1.
      for (std::uint8_t l = 0; l <= play.tier && l < swarm::kLayers; ++l) {
        const auto payload = peer_.open(play.seq, l);
        if (!payload) continue;
        ++c_.delivered_layers;
        c_.delivered_bytes += payload->size();
        for (Bytes& ch : swarmwire::chunks(static_cast<std::uint32_t>(play.seq), l, *payload,
                                           swarmwire::kChunkData)) {
          chunks.push_back(std::move(ch));
        }
      }
    }
  }
  if (now >= next_second_) {
    next_second_ = now + kSecondMs;
    assembler_.expire(swarm(now));
    if (newest_) {
      swarmwire::Have have;
      // Covers newest_ and the kHaveSpan seqs before it, stopping at 0 so that the unsigned
      // subtraction cannot wrap early in a call.
      const std::uint64_t first = *newest_ > kHaveSpan ? *newest_ - kHaveSpan : 0;
      for (std::uint64_t s = first; s <= *newest_; ++s) {
        const auto [any, mask] = peer_.advertise(s);
        if (any && mask) have.entries.push_back({static_cast<std::uint32_t>(s), mask});
      }
      if (!have.entries.empty()) {
        have.delay = delay(now);
        to_neighbours(Frame{std::move(have)}.encode(), false, nullptr, out);
      }
    }
  }
}

// Returns false only for a sender that is not the front-end. A datagram that is accepted but not
// used still returns true, and on a viewer any such datagram serves to register where played
// chunks are sent.
bool State::on_loopback(std::uint64_t now, const SocketAddr& source, ByteView d,
                        std::vector<Outgoing>& out) {
  // The first loopback sender is the front-end; no other local process may feed the
  // publisher or receive what is played.
  if (!media::is_loopback(source)) return false;
  if (!front_) front_ = source;
  if (!(*front_ == source)) return false;
  if (!params_.call_seed || d.size() < swarmwire::kChunkHeader) return true;
  // The chunk header starts with the seq, high byte first, then the layer byte, then a flags byte
  // whose kLastChunk bit ends the segment.
  const std::uint32_t seq = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | d[3];
  const std::uint8_t layer = d[4];
  if (layer >= swarm::kLayers) return true;
  auto segment = joiner_.push(seq, layer, (d[5] & swarmwire::kLastChunk) != 0,
                              d.subspan(swarmwire::kChunkHeader));
  if (segment) publish(now, seq, layer, std::move(*segment), out);
  return true;
}

// Finds the ledger counter for this key, layer and meeting. The base key is 32 bytes and the layer
// one byte, so the parts of the label cannot run into each other.
meetmedia::CtrLedger::Counter State::mark(std::uint8_t layer) const {
  Bytes label(base_key_.view().begin(), base_key_.view().end());
  label.push_back(layer);
  Bytes meeting(params_.meeting_id.begin(), params_.meeting_id.end());
  label.insert(label.end(), meeting.begin(), meeting.end());
  auto c = ledger_->counter(label, key_id_);
  // The label holds a copy of the base key, so it is zeroed before it is freed.
  std::fill(label.begin(), label.end(), 0);
  return c;
}

void State::publish(std::uint64_t now, std::uint32_t seq, std::uint8_t layer, Bytes segment,
                    std::vector<Outgoing>& out) {
  if (!segmenter_) {
    ++c_.no_key;  // nothing unsealed ever leaves
    return;
  }
  // The mark is the next seq this key may seal on the layer, for the engine's life.
  const auto next = mark(layer);
  // Segmenter forgets its marks when it is rebuilt or moves to another key and back; the ledger
  // does not, so a counter is not reused under the same key. After seq 7 the mark is 8: a second 7
  // is refused, 8 passes.
  if (seq < next->load()) {
    ++c_.seal_refused;
    return;
  }
  auto sealed = segmenter_->seal(seq, layer, segment);
  if (!sealed) {
    ++c_.seal_refused;
    return;
  }
  // Moved on only after a successful seal, so a refused segment does not use up its seq.
  next->store(std::uint64_t{seq} + 1);
  ++c_.published;
  newest_ = std::max<std::uint64_t>(newest_.value_or(0), seq);
  // The segment has to be in the store before it is announced or pushed, since advertise and
  // on_request both look for it there.
  peer_.seed(sealed->header, std::move(sealed->bytes));
  // Keeps the newest kKeepSeqs seqs. The comparison guards the unsigned subtraction while fewer
  // exist.
  if (*newest_ >= kKeepSeqs) peer_.forget_before(*newest_ - kKeepSeqs + 1);
  announce_have(now, seq, out);
  // Pushes go through the same path as a want, so they book the upload too, and a target gets a
  // Busy reply when the upload is booked too far ahead.
  for (const std::uint32_t i : peer_.push_targets()) {
    if (i < keys_.size()) serve_want(now, keys_[i], seq, layer, out);
  }
}

// Sends queued pieces through a token bucket counted in bytes. Pieces that cannot go yet are kept
// in their order, and a congested peer holds back its own pieces without stopping those of others.
void State::flush_uploads(std::uint64_t now, MediaClient& client) {
  const double r = rate();
  const double elapsed = now > tokens_at_ ? static_cast<double>(now - tokens_at_) : 0;
  // Idle time earns tokens only up to the bucket size, which limits the burst after a pause. If
  // the clock stands still or steps back, nothing is earned.
  tokens_ = std::min(tokens_ + elapsed * r, std::max(kBucketMs * r, kMinBucket));
  tokens_at_ = now;
  std::deque<std::pair<PeerId, Bytes>> kept;
  std::vector<PeerId> congested;
  const auto is_congested = [&](const PeerId& p) {
    return std::find(congested.begin(), congested.end(), p) != congested.end();
  };
  for (auto& entry : uploads_) {
    const auto& [peer, bytes] = entry;
    // A piece is sent whole while any tokens are left, so the balance may go negative and is paid
    // back first. At 75 bytes per ms, 10 tokens and a 1,200-byte piece leave -1,190, which takes
    // about 16 ms to recover.
    if (tokens_ <= 0 || is_congested(peer)) {
      kept.push_back(std::move(entry));
      continue;
    }
    const auto unacked = client.meet_unacked(peer);
    // No value for this peer means the piece is discarded, not kept, and it costs no tokens.
    if (!unacked) {
      c_.queued_bytes -= std::min<std::uint64_t>(c_.queued_bytes, bytes.size());
      continue;
    }
    if (*unacked >= kCongested) {
      // `peer` refers into `entry`, so it is copied before the entry is moved away.
      congested.push_back(peer);
      kept.push_back(std::move(entry));
      continue;
    }
    // The piece leaves the queue whether or not the send succeeds: a failed send is not retried
    // and takes no tokens.
    c_.queued_bytes -= std::min<std::uint64_t>(c_.queued_bytes, bytes.size());
    if (client.meet_send(peer, bytes, true)) {
      tokens_ -= static_cast<double>(bytes.size());
      ++c_.pieces_out;
      ++c_.frames_out;
      c_.bytes_out += bytes.size();
    }
  }
  uploads_ = std::move(kept);
}

// Moves the publisher to a new key and announces it. Returns false, with nothing changed, when
// there is no signing identity, the key is not 32 bytes, or the generation is not above the
// current one.
bool State::rekey(std::uint32_t generation, ByteView base_key, std::uint64_t key_id,
                  std::vector<Outgoing>& out) {
  if (!signer_ || base_key.size() != 32) return false;
  if (key_frame_ && generation <= key_generation_) return false;
  if (segmenter_) {
    // An existing segmenter is rekeyed, not rebuilt, because it keeps its per-layer marks when the
    // same key pair is given again.
    segmenter_->rekey(base_key, key_id);
  } else {
    segmenter_.emplace(params_.meeting_id, util::Identity::from_seed(params_.call_seed->view()),
                       base_key, key_id);
  }
  base_key_ = SecretBytes(base_key);
  key_id_ = key_id;
  const SecretBytes msg = swarmwire::key_msg(params_.meeting_id, generation, key_id, base_key);
  swarmwire::Key k;
  k.generation = generation;
  k.key_id = key_id;
  std::copy(base_key.begin(), base_key.end(), k.base_key.data());
  k.signature = signer_->sign(msg.view());
  (void)peer_.opener().accept_key(msg.view(), k.signature, base_key, key_id);
  Bytes frame = Frame{std::move(k)}.encode();
  to_neighbours(frame, true, nullptr, out);
  key_generation_ = generation;
  // Kept for peers that join later, and its presence is what makes the generation check apply from
  // now on.
  key_frame_ = std::move(frame);
  return true;
}

// Rebuilds the neighbour list from the current one less `drop`, plus `add`. A key in both lists
// stays a candidate. An added peer that is already a neighbour keeps its current entry, so its new
// rtt and roles are not used.
std::size_t State::set_peers_inner(const std::vector<Add>& add, const std::vector<PeerId>& drop,
                                   std::vector<Outgoing>& out) {
  if (key_frame_) {
    // Sent reliably, since a viewer without the current key cannot open any segment sealed with
    // it.
    for (const Add& a : add) out.push_back({a.key, *key_frame_, true});
  }
  const auto dropped = [&](const PeerId& k) {
    return std::find(drop.begin(), drop.end(), k) != drop.end();
  };
  std::vector<swarm::Candidate> cands;
  for (const swarm::Nbr& n : peer_.neighbours()) {
    if (dropped(keys_[n.index])) continue;
    cands.push_back({n.index, n.rtt_ms, (n.role & swarm::role::kRelays) != 0,
                     (n.role & swarm::role::kSeed) != 0});
  }
  for (const Add& a : add) {
    const std::uint32_t i = peer_index(a.key);
    if (std::any_of(cands.begin(), cands.end(), [&](const auto& c) { return c.index == i; })) {
      continue;
    }
    cands.push_back({i, a.rtt_ms, a.relays, a.seed});
  }
  peer_.set_neighbours(cands);
  return peer_.neighbours().size();
}

// The request is limited by what the download carries: at 600 kbps, 0.8 x 600 = 480 reaches tier 1
// (190) but not tier 2 (540), so asking for 3 caps at 1. Returns the tier in use afterwards.
std::uint8_t State::set_max_tier(std::uint8_t t) {
  peer_.set_max_tier(std::min(t, swarm::max_tier_for(params_.download_kbps)));
  return peer_.tier();
}

nlohmann::json State::stats() const {
  const swarm::Counters& p = peer_.counters();
  return nlohmann::json{
      {"served", p.served},
      {"servedBytes", p.served_bytes},
      {"choked", p.choked},
      {"refusedMetered", p.refused_metered},
      {"verified", p.verified},
      {"rejected", p.rejected},
      {"played", p.played},
      {"fallback", p.fallback},
      {"stalls", p.stalls},
      {"tier", peer_.tier()},
      {"relays", relays()},
      {"neighbours", peer_.neighbours().size()},
      {"neighbourBytes", peer_.neighbours().capacity() * 32},
      {"framesIn", c_.frames_in},
      {"framesOut", c_.frames_out},
      {"bytesIn", c_.bytes_in},
      {"bytesOut", c_.bytes_out},
      {"piecesIn", c_.pieces_in},
      {"piecesOut", c_.pieces_out},
      {"published", c_.published},
      {"deliveredLayers", c_.delivered_layers},
      {"deliveredBytes", c_.delivered_bytes},
      {"badFrames", c_.bad_frames},
      {"busyNs", c_.busy_ns},
      {"queuedBytes", c_.queued_bytes},
      {"noKey", c_.no_key},
      {"sealRefused", c_.seal_refused},
  };
}

// ---------------------------------------------------------------------------------

SwarmNet::SwarmNet(Hooks hooks, Params params, udp::UdpSocket socket, std::uint16_t port)
    : hooks_(std::move(hooks)),
      start_(runtime::Clock::now()),
      socket_(std::move(socket)),
      port_(port),
      state_(std::move(params), hooks_.ledger) {}

// Binds a loopback socket on a port the system picks, builds the net and starts its tasks. A
// failed bind or address lookup returns the error before any task exists.
std::expected<std::shared_ptr<SwarmNet>, std::error_code> SwarmNet::open(runtime::Executor ex,
                                                                         Hooks hooks,
                                                                         Params params) {
  auto socket = udp::bind_udp(ex, SocketAddr::v4({127, 0, 0, 1}, 0));
  if (!socket) return std::unexpected(socket.error());
  auto local = udp::local_address(**socket);
  if (!local) return std::unexpected(local.error());
  // Copied out here because params is moved into the net below. Only a publisher needs this first
  // rekey; a viewer's base key goes straight to its opener.
  std::optional<Bytes> first_key = params.call_seed ? params.base_key : std::nullopt;
  const std::uint32_t generation = params.generation;
  const std::uint64_t key_id = params.key_id;
  std::shared_ptr<SwarmNet> net(new SwarmNet(std::move(hooks), std::move(params), *socket,
                                             local->port));
  // Done before the reader starts, so the first front-end datagram already finds a segmenter.
  if (first_key) net->rekey(generation, *first_key, key_id);
  std::lock_guard lk(net->tasks_m_);
  net->tasks_.push_back(runtime::spawn_abortable(ex, reader(net, std::move(*socket))));
  // Without this hook no ticker runs, and the owner has to call tick itself for scheduling,
  // playback and leftover uploads to advance.
  if (net->hooks_.ticker) net->tasks_.push_back(runtime::spawn_abortable(ex, ticker(net)));
  return net;
}

SwarmNet::~SwarmNet() {
  std::lock_guard lk(tasks_m_);
  for (const auto& t : tasks_) t.abort();
}

std::uint64_t SwarmNet::now_ms() const {
  if (hooks_.clock_ms) return hooks_.clock_ms();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        runtime::Clock::now() - start_)
                                        .count());
}

// The strong reference is released before the sleep, so the task does not keep the net alive
// between ticks and ends once it is gone.
runtime::Task<void> SwarmNet::ticker(std::weak_ptr<SwarmNet> self) {
  for (;;) {
    {
      const auto net = self.lock();
      if (!net) co_return;
      net->tick();
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(kTickMs));
  }
}

// The task has its own socket handle and only a weak reference to the net, so waiting for a
// datagram does not keep the net alive. Any receive error ends the loop for good.
runtime::Task<void> SwarmNet::reader(std::weak_ptr<SwarmNet> self, udp::UdpSocket socket) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket->async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto net = self.lock();
    if (!net) co_return;
    net->on_loopback(udp::from_endpoint(from), ByteView(buf).first(n));
  }
}

void SwarmNet::add_busy(runtime::Clock::time_point since) { state_.add_busy(ns_since(since)); }

// Sends happen in posted callbacks that are handed the client. The first owns its frames and does
// not need this object; the flush holds only a weak reference and does nothing if the net is gone.
void SwarmNet::post(std::vector<Outgoing> out, bool flush) {
  if (!out.empty()) {
    (void)hooks_.poster->post([out = std::move(out)](MediaClient& c, std::uint64_t) {
      for (const Outgoing& o : out) (void)c.meet_send(o.peer, o.bytes, o.reliable);
    });
  }
  if (flush) {
    (void)hooks_.poster->post([weak = weak_from_this()](MediaClient& c, std::uint64_t) {
      if (const auto net = weak.lock()) net->flush_uploads(c);
    });
  }
}

void SwarmNet::on_frame(const PeerId& peer, ByteView bytes) {
  const auto t0 = runtime::Clock::now();
  std::vector<Outgoing> out;
  bool flush = false;
  {
    std::lock_guard lk(m_);
    state_.on_frame(now_ms(), peer, bytes, out);
    state_.count_out(out);
    flush = state_.queued() > 0;
    add_busy(t0);
  }
  // Posted after the lock is released, because the flush callback takes m_ again.
  post(std::move(out), flush);
}

void SwarmNet::on_loopback(const SocketAddr& source, ByteView datagram) {
  const auto t0 = runtime::Clock::now();
  std::vector<Outgoing> out;
  bool flush = false;
  {
    std::lock_guard lk(m_);
    if (!state_.on_loopback(now_ms(), source, datagram, out)) return;
    state_.count_out(out);
    flush = state_.queued() > 0;
    add_busy(t0);
  }
  post(std::move(out), flush);
}

// Besides driving State, each tick asks for a flush while pieces are queued, which is how those
// held back for lack of tokens or by congestion get another try.
void SwarmNet::tick() {
  const auto t0 = runtime::Clock::now();
  std::vector<Outgoing> out;
  std::vector<Bytes> chunks;
  std::optional<SocketAddr> front;
  bool flush = false;
  {
    std::lock_guard lk(m_);
    state_.tick(now_ms(), out, chunks);
    state_.count_out(out);
    front = state_.front_end();
    flush = state_.queued() > 0;
    add_busy(t0);
  }
  // Until a front-end has sent a datagram there is no address to use, and the chunks played in
  // this tick are dropped.
  if (front) {
    for (const Bytes& c : chunks) (void)media::send_now(socket_->native_handle(), *front, c);
  }
  post(std::move(out), flush);
}

void SwarmNet::flush_uploads(MediaClient& client) {
  // Holds the lock while it calls the client: the client must not reach back here.
  std::lock_guard lk(m_);
  state_.flush_uploads(now_ms(), client);
}

bool SwarmNet::knows_peer(const PeerId& peer) const {
  std::lock_guard lk(m_);
  return state_.knows(peer);
}

bool SwarmNet::is_neighbour(const PeerId& peer) const {
  std::lock_guard lk(m_);
  return state_.is_neighbour(peer);
}

std::size_t SwarmNet::set_peers_inner(const std::vector<State::Add>& add,
                                      const std::vector<PeerId>& drop) {
  std::vector<Outgoing> out;
  std::size_t n = 0;
  {
    std::lock_guard lk(m_);
    n = state_.set_peers_inner(add, drop, out);
    state_.count_out(out);
  }
  // No flush is asked for: changing peers queues no pieces, only key frames in `out`.
  post(std::move(out), false);
  return n;
}

// Safe to call with an old generation: State refuses it, `out` stays empty and nothing is posted.
bool SwarmNet::rekey(std::uint32_t generation, ByteView base_key, std::uint64_t key_id) {
  std::vector<Outgoing> out;
  bool ok = false;
  {
    std::lock_guard lk(m_);
    ok = state_.rekey(generation, base_key, key_id, out);
    state_.count_out(out);
  }
  post(std::move(out), false);
  return ok;
}

std::uint8_t SwarmNet::set_max_tier(std::uint8_t t) {
  std::lock_guard lk(m_);
  return state_.set_max_tier(t);
}

nlohmann::json SwarmNet::stats() const {
  std::lock_guard lk(m_);
  return state_.stats();
}

}  // namespace wxr::calls::swarmnet
