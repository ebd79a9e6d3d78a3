/*
 * Replays a live swarm as a single-threaded discrete-event simulation whose state tests can read
 * back node by node. The constructor builds the nodes, then their graph, then queues the first
 * ticks and the first publish; run_until pops events in time order and passes them to handle,
 * whose methods queue further events. Once running, nodes affect one another through encoded
 * frames: a sender encodes, push queues, and on_frame decodes at the receiver and calls its
 * SwarmPeer. All of this shares one heap and one clock, so the order of pushes and random draws
 * decides the run.
 */
#pragma once
// A live swarm in one process on a virtual µs clock, for tests and benchmarks: one
// publisher and its viewers, each a real SwarmPeer with a real Segmenter or
// SegmentOpener and Assembler, exchanging encoded swarm frames. Each node is driven
// as the swarm network task drives it: haves set a viewer's clock and play position,
// wants are served through on_request, pieces are put together and checked, keys
// are accepted and passed on, every 100 ms a viewer schedules and plays, every
// second each node expires partials and advertises its newest seqs.
//
// Links: pieces leave through the sender's upload, a FIFO drained at upload x share
// (the rate the task's token bucket grants), and enter through the receiver's
// download, a FIFO at its download rate; every frame also takes half the pair's
// round-trip time (20 to 80 ms, drawn per pair). Haves, wants, replies and keys are
// small and skip both FIFOs, as the task sends them outside the upload queue.
//
// The neighbour graph is drawn once: each viewer gets up to `degree` viewer
// neighbours, and the publisher `publisher_degree` of them, drawn among relaying
// viewers whose download takes every layer (it pushes all four to some of them);
// the publisher is a seed to its neighbours. One seed gives one run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "calls/swarm.h"
#include "calls/swarmwire.h"
#include "calls/util.h"

namespace wxr::calls::swarmsim {

struct PeerSpec {
  double upload_kbps = 3'000;
  double download_kbps = 4'000;
  bool metered = false;
  bool relay_off = false;
  bool desktop = true;
  bool corrupts = false;  // serves every segment with one byte flipped
};

struct Options {
  std::uint32_t seed = 1;
  PeerSpec publisher{20'000, 20'000};
  std::vector<PeerSpec> viewers;
  std::size_t degree = 8;
  std::size_t publisher_degree = 8;
  // The maximum must not be below the minimum: link takes a draw modulo max - min + 1, so 20 and
  // 80 give 61 possible values, 20 to 80 inclusive.
  std::uint32_t min_rtt_ms = 20, max_rtt_ms = 80;
  // publish compares this for equality with the start of a second, so only a multiple of 1,000
  // takes effect: 4,000 changes the key just before seq 4 is sealed.
  std::optional<std::uint64_t> rekey_at_ms;  // publisher: a new key before that second's seal
  bool open_played = true;                   // open the played layers (checks the keys)
};

struct Log {
  std::optional<std::uint64_t> synced_at;                    // virtual ms of the first have
  // Holds every Play that the peer's tick returned, including those whose played flag is false, so
  // test the flag before counting one as shown.
  std::vector<std::pair<std::uint64_t, swarm::Play>> plays;  // (virtual ms, play)
  // Stays empty for node 0, because rekey updates the publisher directly and not through on_key.
  std::optional<std::uint64_t> key_at;                       // virtual ms the rotated key was taken
  std::uint64_t unopened = 0;                // played layers whose segment did not open
  std::vector<std::uint32_t> rejected_from;  // senders of segments that failed
};

class Sim {
 public:
  // The least download rate a viewer needs before make_graph links it to the publisher: the rate
  // of all layers plus a tenth.
  static constexpr double kPushKbps = swarm::kAllLayersKbps * 1.1;
  static constexpr std::string_view kMeeting = "sim-meeting";
  static constexpr std::uint64_t kKeyId = 0x5157;

  // make_graph reads the specs and calls the peers that make_nodes creates, so the two calls
  // cannot be swapped.
  explicit Sim(Options options) : opt_(std::move(options)), rnd_(opt_.seed | 1u) {
    make_nodes();
    make_graph();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      push(Event{phase(i), 0, Event::Tick, static_cast<std::uint32_t>(i), 0, {}});
    }
    // Pushed after the ticks, so at time 0 the publisher ticks before it publishes: events due at
    // the same time run in push order.
    push(Event{0, 0, Event::Publish, 0, 0, {}});
  }

  // Runs every event due up to virtual ms `until`.
  void run_until(std::uint64_t until_ms) {
    const std::uint64_t until = until_ms * 1'000;
    while (!events_.empty() && events_.front().at <= until) {
      std::pop_heap(events_.begin(), events_.end(), later);
      // Taken out of the heap before it is handled, because handle pushes new events and may
      // reallocate events_.
      Event e = std::move(events_.back());
      events_.pop_back();
      now_us_ = e.at;
      handle(e);
    }
    // The last event may lie before the requested time, so the clock is moved on to it; an earlier
    // time than now leaves the clock where it is.
    now_us_ = std::max(now_us_, until);
  }

  // Node 0 is the publisher; viewers are 1 to viewers().
  [[nodiscard]] std::size_t viewers() const { return nodes_.size() - 1; }
  [[nodiscard]] const swarm::SwarmPeer& peer(std::size_t i) const { return *nodes_[i].peer; }
  [[nodiscard]] const Log& log(std::size_t i) const { return nodes_[i].log; }
  [[nodiscard]] const PeerSpec& spec(std::size_t i) const { return nodes_[i].spec; }
  [[nodiscard]] const std::vector<std::uint32_t>& graph(std::size_t i) const {
    return nodes_[i].graph;
  }
  [[nodiscard]] std::uint64_t now_ms() const { return now_us_ / 1'000; }
  // How long what is queued at node i's download and upload takes to pass, in ms.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> backlog_ms(std::size_t i) const {
    const auto left = [&](std::uint64_t free) {
      return free > now_us_ ? (free - now_us_) / 1'000 : 0;
    };
    return {left(nodes_[i].down_free), left(nodes_[i].up_free)};
  }

  // A fingerprint of everything the viewers did, for replay checks.
  [[nodiscard]] std::uint64_t digest() const {
    // The result depends on order, since each value is xored in and then multiplied. Node 0 is
    // folded in too, while sync times, key times, unopened and rejected_from are not, so compare
    // those separately.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const auto& n : nodes_) {
      for (const auto& [at, p] : n.log.plays) mix(at), mix(p.seq), mix(p.tier), mix(p.played);
      const auto& c = n.peer->counters();
      for (const auto v : {c.served, c.served_bytes, c.choked, c.verified, c.rejected, c.stalls})
        mix(v);
    }
    return h;
  }

 private:
  // A piece passes through the queue twice: as PieceArrives when it reaches the receiver's
  // download, then as Frame when it has drained through it. Other frames are queued once, as
  // Frame. The order field is filled in by push, whatever the caller puts there.
  struct Event {
    enum Type : std::uint8_t { Frame, PieceArrives, Tick, Publish };
    std::uint64_t at = 0;  // µs
    std::uint64_t order = 0;
    Type type = Frame;
    std::uint32_t to = 0, from = 0;
    Bytes bytes;
  };
  // The standard heap functions keep the greatest element in front, so ordering by "later" puts
  // the earliest event there. Equal times fall back to push order, which makes the run repeatable.
  static bool later(const Event& a, const Event& b) {
    return std::tie(a.at, a.order) > std::tie(b.at, b.order);
  }

  struct Node {
    PeerSpec spec;
    std::unique_ptr<swarm::SwarmPeer> peer;
    swarmwire::Assembler assembler{64, 5'000};
    std::vector<std::uint32_t> graph;
    util::Mulberry32 rnd{1};
    bool synced = false;
    std::int64_t offset = 0;  // swarm clock = virtual ms + offset once synced
    std::optional<std::uint32_t> newest;
    // The moment each FIFO runs empty; a value at or before now_us_ means the link is idle.
    std::uint64_t up_free = 0, down_free = 0;  // µs
    // Starts equal to the simulation's generation_, so the first rotated key, generation 2, counts
    // as newer.
    std::uint32_t key_generation = 1;
    std::uint64_t ticks = 0;
    Log log;
  };

  void make_nodes() {
    const auto id = util::Identity::from_seed(seed_bytes());
    host_key_ = id.public_key();
    base_key_ = Bytes(32, 0x3C);
    nodes_.resize(1 + opt_.viewers.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      Node& n = nodes_[i];
      n.spec = i == 0 ? opt_.publisher : opt_.viewers[i - 1];
      swarm::Config c;
      c.upload_kbps = n.spec.upload_kbps;
      c.download_kbps = n.spec.download_kbps;
      c.metered = n.spec.metered;
      c.relay_off = n.spec.relay_off;
      c.desktop = n.spec.desktop;
      c.publisher = i == 0;
      n.peer = std::make_unique<swarm::SwarmPeer>(
          c, swarm::SegmentOpener(std::string(kMeeting), host_key_, base_key_, kKeyId), 0);
      // Each node draws from a generator of its own, so the number of draws one node's schedule
      // makes does not shift the numbers another node gets.
      n.rnd = util::Mulberry32(static_cast<std::uint32_t>(opt_.seed * 2654435761u + i) | 1u);
    }
    // Built from the same seed bytes as host_key_ above, so what the segmenter signs can be
    // checked by the openers already handed to the peers.
    segmenter_.emplace(std::string(kMeeting), util::Identity::from_seed(seed_bytes()), base_key_,
                       kKeyId);
    for (std::uint8_t l = 0; l < swarm::kLayers; ++l) {
      payloads_[l] = Bytes(swarm::layer_bytes(l));
      for (std::size_t k = 0; k < payloads_[l].size(); ++k) {
        payloads_[l][k] = static_cast<std::uint8_t>(k * 7 + l);
      }
    }
  }

  // Only the low byte of the seed is used, so seeds 1 and 257 share a host identity although their
  // graphs are drawn from different generator states.
  Bytes seed_bytes() const { return Bytes(32, static_cast<std::uint8_t>(opt_.seed)); }

  bool relays(std::uint32_t i) const {
    return i == 0 || (!nodes_[i].spec.metered && !nodes_[i].spec.relay_off);
  }

  // Call once per pair: a second call would list the neighbour twice and redraw the round trip.
  // The key is stored smaller index first, so both directions share one delay, and rtt_ also
  // serves as the edge set that linked consults.
  void link(std::uint32_t a, std::uint32_t b) {
    nodes_[a].graph.push_back(b);
    nodes_[b].graph.push_back(a);
    const std::uint32_t span = opt_.max_rtt_ms - opt_.min_rtt_ms + 1;
    rtt_[{std::min(a, b), std::max(a, b)}] = opt_.min_rtt_ms + rnd_.next_u32() % span;
  }
  bool linked(std::uint32_t a, std::uint32_t b) const {
    return rtt_.contains({std::min(a, b), std::max(a, b)});
  }
  // Throws std::out_of_range for a pair without a link, so frames can only be sent between
  // neighbours.
  std::uint64_t rtt_ms(std::uint32_t a, std::uint32_t b) const {
    return rtt_.at({std::min(a, b), std::max(a, b)});
  }

  // Publisher links are drawn first, then viewers are filled up in a fresh random order. A viewer
  // can end below the wanted degree when too few others have room. Neighbours are handed to the
  // peers last, once every link and round trip is known.
  void make_graph() {
    const auto v = static_cast<std::uint32_t>(viewers());
    std::vector<std::uint32_t> order(v);
    for (std::uint32_t i = 0; i < v; ++i) order[i] = i + 1;
    shuffle(order);
    std::size_t fed = 0;
    for (const std::uint32_t a : order) {
      if (fed == opt_.publisher_degree) break;
      if (!relays(a) || nodes_[a].spec.download_kbps < kPushKbps) continue;
      link(0, a);
      ++fed;
    }
    shuffle(order);
    for (const std::uint32_t a : order) {
      std::vector<std::uint32_t> open;
      for (std::uint32_t b = 1; b <= v; ++b) {
        // Filtering once is enough to keep b within the limit, because a links to each b at most
        // once; only a's own degree grows during the loop below and is tested there.
        if (b != a && !linked(a, b) && viewer_degree(b) < opt_.degree) open.push_back(b);
      }
      shuffle(open);
      for (const std::uint32_t b : open) {
        if (viewer_degree(a) >= opt_.degree) break;
        link(a, b);
      }
    }
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      std::vector<swarm::Candidate> cands;
      for (const std::uint32_t b : nodes_[i].graph) {
        cands.push_back({b, static_cast<std::uint16_t>(rtt_ms(i, b)), relays(b), b == 0});
      }
      nodes_[i].peer->set_neighbours(cands);
    }
  }
  // Links to the publisher are left out, so being fed by it does not use up a viewer's places.
  std::size_t viewer_degree(std::uint32_t i) const {
    const auto& g = nodes_[i].graph;
    return g.size() - static_cast<std::size_t>(std::count(g.begin(), g.end(), 0u));
  }
  // Swaps each position, from the last down, with a random one at or before it. Written out
  // because the way std::shuffle draws its numbers differs between standard libraries, which would
  // change the run for a seed.
  void shuffle(std::vector<std::uint32_t>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rnd_.next_u32() % i]);
  }

  // Spreads the ticks over the 100 ms period: nodes 0, 1, 2 start at 0, 19 and 38 ms, and the
  // first hundred nodes all get different offsets.
  std::uint64_t phase(std::size_t i) const { return (i * 7'919 % 100) * 1'000; }
  std::uint64_t virtual_ms() const { return now_us_ / 1'000; }
  // Times given to a peer must come from here, not from virtual_ms. The publisher never syncs, so
  // its swarm clock is virtual time itself; a viewer's offset can be negative, hence the floor at
  // 0.
  std::uint64_t swarm_ms(const Node& n) const {
    if (!n.synced) return virtual_ms();
    const std::int64_t s = static_cast<std::int64_t>(virtual_ms()) + n.offset;
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }

  void push(Event e) {
    e.order = order_++;
    events_.push_back(std::move(e));
    std::push_heap(events_.begin(), events_.end(), later);
  }

  // Half the round trip in µs is rtt × 500, so a 40 ms pair delays the frame by 20,000 µs.
  void send_control(std::uint32_t from, std::uint32_t to, Bytes bytes) {
    push(Event{now_us_ + rtt_ms(from, to) * 500, 0, Event::Frame, to, from, std::move(bytes)});
  }

  // The piece starts when the upload falls free, or now if it is idle, and up_free moves to its
  // end so that the next one queues behind it. The floor of 1 kbps keeps the division finite when
  // the share or the upload is 0.
  void send_piece(std::uint32_t from, std::uint32_t to, Bytes bytes) {
    Node& n = nodes_[from];
    const double rate = std::max(n.spec.upload_kbps * n.peer->share(), 1.0);
    n.up_free = std::max(n.up_free, now_us_) + tx_us(bytes.size(), rate);
    push(Event{n.up_free + rtt_ms(from, to) * 500, 0, Event::PieceArrives, to, from,
               std::move(bytes)});
  }

  // Bytes × 8 / kbps is milliseconds, and a further 1,000 makes µs: a full piece frame of 16,495
  // bytes at 4,000 kbps takes 32,990 µs.
  static std::uint64_t tx_us(std::size_t bytes, double kbps) {
    return static_cast<std::uint64_t>(static_cast<double>(bytes) * 8'000 / kbps);
  }

  // The task's upload estimate: what is queued, at the rate it drains.
  void estimate_busy(Node& n) {
    if (!n.peer->hedge()) return;
    const std::uint64_t queued_ms = n.up_free > now_us_ ? (n.up_free - now_us_) / 1'000 : 0;
    // The backlog is a duration, so it is added to the swarm clock, the one delay_of later
    // subtracts from busy_until.
    n.peer->set_busy_until(swarm_ms(n) + queued_ms);
  }

  // Clamped to the 16 bits a Have carries; a time already past gives 0.
  std::uint16_t delay_of(const Node& n) const {
    const std::uint64_t s = swarm_ms(n), b = n.peer->busy_until();
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(b > s ? b - s : 0, 65'535));
  }

  void to_neighbours(std::uint32_t from, const Bytes& frame, std::uint32_t except = UINT32_MAX) {
    for (const auto& nb : nodes_[from].peer->neighbours()) {
      if (nb.index != except) send_control(from, nb.index, frame);
    }
  }

  void announce_have(std::uint32_t i, std::uint64_t seq) {
    const auto [any, mask] = nodes_[i].peer->advertise(seq);
    if (!any) return;
    swarmwire::Have h{{{static_cast<std::uint32_t>(seq), mask}}, delay_of(nodes_[i])};
    to_neighbours(i, swarmwire::Frame{std::move(h)}.encode());
  }

  // Also called by publish to push a layer nobody asked for, so a push target gets a Reply as well
  // when on_request declines. The upload estimate is refreshed first so that on_request judges the
  // current backlog.
  void serve_want(std::uint32_t i, std::uint32_t to, std::uint32_t seq, std::uint8_t layer) {
    Node& n = nodes_[i];
    estimate_busy(n);
    const std::uint64_t now = swarm_ms(n);
    const auto a = n.peer->on_request(now, seq, layer);
    using K = swarm::Answer::Kind;
    if (a.kind != K::Serve) {
      swarmwire::Reply r{seq, layer, swarmwire::Reason::NotHeld, 0};
      if (a.kind == K::Busy) {
        r.reason = swarmwire::Reason::Busy;
        r.wait = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(a.busy_until > now ? a.busy_until - now : 0, 65'535));
      } else if (a.kind == K::Refused) {
        r.reason = swarmwire::Reason::Refused, r.wait = 65'535;
      }
      send_control(i, to, swarmwire::Frame{r}.encode());
      return;
    }
    ByteView data = *a.segment.sealed;
    Bytes bad;
    // The byte is flipped in a copy, which leaves the stored segment intact, while the frames
    // still carry the original hash and signature. The copy is declared outside this block because
    // data views it until the pieces are cut.
    if (n.spec.corrupts && !data.empty()) {
      bad.assign(data.begin(), data.end());
      bad[bad.size() / 2] ^= 0x01;
      data = bad;
    }
    const auto& h = a.segment.header;
    for (auto& p : swarmwire::pieces(seq, layer, h.hash, h.signature, data)) {
      send_piece(i, to, std::move(p));
    }
  }

  void publish() {
    const std::uint64_t s = virtual_ms() / 1'000;
    if (opt_.rekey_at_ms && *opt_.rekey_at_ms == s * 1'000) rekey();
    Node& pub = nodes_[0];
    for (std::uint8_t l = 0; l < swarm::kLayers; ++l) {
      auto sealed = segmenter_->seal(s, l, payloads_[l]);
      if (!sealed) continue;
      // Seeding comes before the announcement and the pushes, since both ask the peer what it
      // holds. Layers go out in ascending order, so the lower ones enter the upload FIFO first.
      pub.peer->seed(sealed->header, std::move(sealed->bytes));
      pub.newest = static_cast<std::uint32_t>(s);
      announce_have(0, s);
      for (const std::uint32_t t : pub.peer->push_targets()) {
        serve_want(0, t, static_cast<std::uint32_t>(s), l);
      }
    }
    // Computed from the second's number and not from now plus a period, so publishes stay on whole
    // seconds.
    push(Event{(s + 1) * 1'000'000, 0, Event::Publish, 0, 0, {}});
  }

  // The new key goes to the segmenter, then to the publisher's own opener, then to its neighbours;
  // on_key carries it further. The first call makes generation 2, with key bytes 0x3C + 2 = 0x3E
  // and key id kKeyId + 2.
  void rekey() {
    ++generation_;
    base_key_ = Bytes(32, static_cast<std::uint8_t>(0x3C + generation_));
    const std::uint64_t key_id = kKeyId + generation_;
    segmenter_->rekey(base_key_, key_id);
    swarmwire::Key k{generation_, key_id, Secret<32>::from(base_key_), {}};
    const auto msg = swarmwire::key_msg(kMeeting, generation_, key_id, base_key_);
    k.signature = segmenter_->identity().sign(msg.view());
    (void)nodes_[0].peer->opener().accept_key(msg.view(), k.signature, base_key_, key_id);
    nodes_[0].key_generation = generation_;
    to_neighbours(0, swarmwire::Frame{std::move(k)}.encode());
  }

  // A viewer neither requests nor plays until a have has set its clock, but it still ticks, so the
  // periodic work and the next tick go on.
  void tick(std::uint32_t i) {
    Node& n = nodes_[i];
    estimate_busy(n);
    if (i != 0 && n.synced) {
      const std::uint64_t now = swarm_ms(n);
      for (const auto& r : n.peer->schedule(now, n.rnd)) {
        swarmwire::Want w{static_cast<std::uint32_t>(r.seq), r.layer};
        send_control(i, r.index, swarmwire::Frame{w}.encode());
      }
      for (const auto& p : n.peer->tick(now)) played(n, p);
    }
    if (++n.ticks % 10 == 0) once_a_second(i);
    push(Event{now_us_ + 100'000, 0, Event::Tick, i, 0, {}});
  }

  void played(Node& n, const swarm::Play& p) {
    n.log.plays.emplace_back(virtual_ms(), p);
    if (!p.played || !opt_.open_played) return;
    // Layer 0 is opened for each played segment and the chosen tier on top of it, so one play at
    // tier 2 can add two to unopened.
    if (!n.peer->open(p.seq, 0)) ++n.log.unopened;
    if (p.tier > 0 && !n.peer->open(p.seq, p.tier)) ++n.log.unopened;
  }

  void once_a_second(std::uint32_t i) {
    Node& n = nodes_[i];
    // Runs before the early return, so partials also age out at a node that has not yet heard of
    // any seq.
    n.assembler.expire(swarm_ms(n));
    if (!n.newest) return;
    swarmwire::Have h;
    h.delay = delay_of(n);
    // Covers up to five seqs: newest 10 gives 6 to 10, newest 2 gives 0 to 2. The 64-bit counter
    // lets the loop end even at the highest 32-bit seq.
    for (std::uint64_t s = *n.newest >= 4 ? *n.newest - 4 : 0; s <= *n.newest; ++s) {
      const auto [any, mask] = n.peer->advertise(s);
      if (any) h.entries.push_back({static_cast<std::uint32_t>(s), mask});
    }
    if (!h.entries.empty()) to_neighbours(i, swarmwire::Frame{std::move(h)}.encode());
  }

  void handle(Event& e) {
    switch (e.type) {
      case Event::Publish:
        publish();
        return;
      case Event::Tick:
        tick(e.to);
        return;
      case Event::PieceArrives: {
        Node& n = nodes_[e.to];
        // The download is charged on arrival and not on sending, so pieces from several senders
        // share one FIFO in the order they arrive.
        n.down_free = std::max(n.down_free, now_us_) +
                      tx_us(e.bytes.size(), std::max(n.spec.download_kbps, 1.0));
        e.type = Event::Frame;
        e.at = n.down_free;
        push(std::move(e));
        return;
      }
      case Event::Frame:
        on_frame(e.to, e.from, e.bytes);
        return;
    }
  }

  void on_frame(std::uint32_t i, std::uint32_t from, ByteView bytes) {
    auto f = swarmwire::Frame::decode(bytes);
    if (!f) return;
    Node& n = nodes_[i];
    if (auto* h = std::get_if<swarmwire::Have>(&f->body)) return on_have(i, from, *h);
    if (auto* w = std::get_if<swarmwire::Want>(&f->body)) {
      return serve_want(i, from, w->seq, w->layer);
    }
    const std::uint64_t now = swarm_ms(n);
    if (auto* r = std::get_if<swarmwire::Reply>(&f->body)) {
      // Busy blocks for exactly the wait sent. The other reasons cap the wait at 5,000 ms and add
      // 401: NotHeld, sent with 0, gives 401 ms, and Refused, sent with 65,535, gives 5,401 ms.
      const std::uint64_t until = r->reason == swarmwire::Reason::Busy
                                      ? now + r->wait
                                      : now + std::min<std::uint64_t>(r->wait, 5'000) + 401;
      n.peer->on_choke(from, r->seq, r->layer, until);
      return;
    }
    if (auto* p = std::get_if<swarmwire::Piece>(&f->body)) {
      auto seg = n.assembler.push(from, now, std::move(*p));
      if (!seg) return;
      swarm::SegmentHeader h{seg->signature, seg->hash, seg->seq, seg->layer};
      // A segment is advertised onward only after the peer has taken it; otherwise the neighbour
      // that supplied it is logged.
      if (n.peer->on_segment(from, h, std::move(seg->data))) {
        announce_have(i, h.seq);
      } else {
        n.log.rejected_from.push_back(from);
      }
      return;
    }
    if (auto* k = std::get_if<swarmwire::Key>(&f->body)) on_key(i, from, *k);
  }

  void on_have(std::uint32_t i, std::uint32_t from, const swarmwire::Have& h) {
    Node& n = nodes_[i];
    if (i != 0 && !n.synced && !h.entries.empty()) {
      std::uint32_t v = 0;
      for (const auto& e : h.entries) v = std::max(v, e.seq);
      // Makes the swarm clock read v × 1,000 at this moment. If seq 3 is heard of at virtual 3,020
      // ms, the offset is -20, so the viewer runs behind the publisher by the time the have took.
      n.offset = static_cast<std::int64_t>(v) * 1'000 - static_cast<std::int64_t>(virtual_ms());
      n.synced = true;
      n.peer->set_play(v);
      n.log.synced_at = virtual_ms();
    }
    // Read after the sync above, which may just have changed the offset.
    const std::uint64_t now = swarm_ms(n);
    for (const auto& e : h.entries) {
      n.peer->on_have(from, e.seq, e.mask, now + h.delay);
      // Follows what neighbours announce, even if this node holds none of it; once_a_second leaves
      // out seqs for which advertise has nothing.
      n.newest = std::max(n.newest.value_or(0), e.seq);
    }
  }

  void on_key(std::uint32_t i, std::uint32_t from, const swarmwire::Key& k) {
    Node& n = nodes_[i];
    // Ends the flood: a node takes and forwards a generation at most once, and copies coming back
    // over other links stop here.
    if (k.generation <= n.key_generation) return;
    const auto msg = swarmwire::key_msg(kMeeting, k.generation, k.key_id, k.base_key.view());
    // The signed text is rebuilt from the frame's own fields, and a key the opener refuses is
    // neither recorded nor passed on.
    if (!n.peer->opener().accept_key(msg.view(), k.signature, k.base_key.view(), k.key_id)) {
      return;
    }
    n.key_generation = k.generation;
    n.log.key_at = virtual_ms();
    // The base key is move-only and k is const, so it is cloned; the host's signature travels
    // unchanged for the next node to check.
    swarmwire::Key copy{k.generation, k.key_id, k.base_key.clone(), k.signature};
    to_neighbours(i, swarmwire::Frame{std::move(copy)}.encode(), from);
  }

  Options opt_;
  util::Mulberry32 rnd_;
  std::vector<Node> nodes_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> rtt_;
  std::vector<Event> events_;
  std::uint64_t order_ = 0;
  std::uint64_t now_us_ = 0;
  ByteArray<32> host_key_{};
  Bytes base_key_;
  std::uint32_t generation_ = 1;
  std::optional<swarm::Segmenter> segmenter_;
  std::array<Bytes, swarm::kLayers> payloads_;
};

}  // namespace wxr::calls::swarmsim
