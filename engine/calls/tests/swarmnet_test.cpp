/*
 * Drives the network state of a swarm member by hand: frames and loopback datagrams go in with a
 * time, and outgoing frames and playable chunks are appended to vectors the test owns. Those
 * vectors keep growing, so tests clear them before looking at one step. Segment pieces take
 * another path: they wait in a queue and leave when flush_uploads is given a client, subject to
 * connection, congestion and a token bucket. Most tests need no socket or thread; the last one
 * opens a real SwarmNet and sends datagrams to it.
 */
#include "calls/swarmnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "calls/testing/media_fakes.h"

namespace wxr::calls::swarmnet {
namespace {

using swarmwire::Frame;
using testing::RecordingClient;

constexpr const char* kMeeting = "live-1";

using testing::pid;

// The length can be changed so that a test can offer a key of the wrong size; 32 bytes is the
// accepted one.
Bytes key_of(std::uint8_t n, std::size_t len = 32) { return Bytes(len, n); }
Secret<32> seed() { return Secret<32>(ByteArray<32>{7}); }
// Derived from the same seed the publisher signs with, so viewers built from these parameters
// accept its key frames and segments.
ByteArray<32> host_key() { return util::Identity::from_seed(seed().view()).public_key(); }

Params viewer_params() {
  Params p;
  p.meeting_id = kMeeting;
  p.host_key = host_key();
  p.upload_kbps = 10'000;
  p.device_key = pid(0x42);
  return p;
}
Params publisher_params(bool with_key = true) {
  Params p = viewer_params();
  // The call seed is what sets these parameters apart from a viewer's. With with_key false the
  // publisher can sign but has no key to seal with.
  p.call_seed = seed();
  if (with_key) p.base_key = key_of(1);
  p.generation = 1;
  return p;
}
// A publisher state with its first key issued, as opening does.
State publisher(std::shared_ptr<meetmedia::CtrLedger> ledger = nullptr) {
  State s(publisher_params(), std::move(ledger));
  std::vector<Outgoing> out;
  // The first rekey may use the generation already in the parameters, but a second one with
  // generation 1 is refused. There are no neighbours yet, so they get the key when they are added.
  EXPECT_TRUE(s.rekey(1, key_of(1), 0, out));
  return s;
}

const SocketAddr kFront = SocketAddr::v4({127, 0, 0, 1}, 40000);

// Builds a loopback datagram: four bytes of seq with the most significant first, the layer, a flag
// byte whose lowest bit marks the last chunk, then the data.
Bytes chunk(std::uint32_t seq, std::uint8_t layer, ByteView data, bool last = true) {
  Bytes b{static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), layer,
          static_cast<std::uint8_t>(last ? 1 : 0)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
void feed(State& s, std::uint64_t now, std::uint32_t seq, std::uint8_t layer, std::size_t len,
          std::vector<Outgoing>& out) {
  // The segment goes in as a single chunk marked last, so it is complete at once. A true result
  // means the sender was accepted, not that anything was published.
  ASSERT_TRUE(s.on_loopback(now, kFront, chunk(seq, layer, Bytes(len, seq & 0xFF)), out));
}
State::Add relay(std::uint8_t n, std::uint16_t rtt = 50) { return {pid(n), rtt, true, false}; }

// Gives nullopt both for bytes that do not decode and for a frame of another kind, so a test can
// check the kind and read the body in one step.
template <class T>
std::optional<T> body(const Outgoing& o) {
  auto f = Frame::decode(o.bytes);
  if (!f) return std::nullopt;
  if (auto* b = std::get_if<T>(&f->body)) return std::move(*b);
  return std::nullopt;
}
std::vector<PeerId> peers_of(const std::vector<Outgoing>& out) {
  std::vector<PeerId> p;
  for (const auto& o : out) p.push_back(o.peer);
  return p;
}

TEST(SwarmNet, AViewersFirstHaveSetsItsClockAndPlayPosition) {
  State v(viewer_params(), nullptr);
  std::vector<Outgoing> out;
  v.set_peers_inner({relay(1)}, {}, out);
  swarmwire::Have have;
  // Each entry is a seq and a mask of held layers. The newest one, 102, sets the play position,
  // and the shared clock starts at 102 x 1,000 ms.
  have.entries = {{100, 1}, {102, 1}};
  v.on_frame(5'000, pid(1), Frame{std::move(have)}.encode(), out);
  EXPECT_TRUE(v.synced());
  EXPECT_EQ(v.peer().play(), 102u);
  EXPECT_EQ(v.swarm(5'000), 102'000u);
  std::vector<Bytes> chunks;
  // Seq 102 is due when the shared clock reaches 102,000 + 4,000, which is 4,000 ms after the have
  // arrived. This tick is 100 ms too early.
  v.tick(5'000 + 3'900, out, chunks);
  EXPECT_EQ(v.peer().counters().stalls, 0u);
  v.tick(5'000 + 4'000, out, chunks);  // swarm 106,000: the first slot (a stall: nothing held)
  EXPECT_EQ(v.peer().counters().stalls, 1u);
}

TEST(SwarmNet, RepliesBackOffTheNeighbour) {
  struct Case {
    swarmwire::Reason reason;
    std::uint16_t wait;
    std::uint64_t backoff;
  };
  // 401 ms is one more than the 400 ms lead a peer may have and still be asked. A refusal adds
  // 5,000 ms to that and does not use the 65,535 it carries, while a busy reply uses its own wait.
  for (const Case& c : {Case{swarmwire::Reason::Refused, 65'535, 5'401},
                        Case{swarmwire::Reason::NotHeld, 0, 401},
                        Case{swarmwire::Reason::Busy, 250, 250}}) {
    SCOPED_TRACE(c.backoff);
    State v(viewer_params(), nullptr);
    std::vector<Outgoing> out;
    v.set_peers_inner({relay(1)}, {}, out);
    v.on_frame(1'000, pid(1), Frame{swarmwire::Reply{3, 0, c.reason, c.wait}}.encode(), out);
    EXPECT_EQ(v.peer().neighbours().at(0).busy_until, 1'000 + c.backoff);
    EXPECT_TRUE(out.empty());
  }
}

TEST(SwarmNet, KeysAreTakenOnlyWhenNewerAndForwardedToTheOthers) {
  State p = publisher();
  std::vector<Outgoing> pout;
  p.set_peers_inner({relay(9)}, {}, pout);  // 9: the viewer
  ASSERT_EQ(pout.size(), 1u);
  const Bytes gen1 = pout[0].bytes;

  State v(viewer_params(), nullptr);
  std::vector<Outgoing> out;
  v.set_peers_inner({relay(1), relay(2), relay(3)}, {}, out);
  // The viewer takes its first key and passes the frame on to its neighbours except the one it
  // came from.
  v.on_frame(10, pid(1), gen1, out);
  EXPECT_EQ(peers_of(out), (std::vector<PeerId>{pid(2), pid(3)}));
  EXPECT_TRUE(out[0].reliable);
  out.clear();
  v.on_frame(20, pid(2), gen1, out);  // the stored generation: ignored, not counted
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(v.counters().bad_frames, 0u);

  // Rekeys: refused on a viewer, for 31 bytes and for a generation not above the last.
  EXPECT_FALSE(v.rekey(5, key_of(2), 0, out));
  // A key must have 32 bytes. The generation would have been acceptable here, as the successful
  // rekey to 2 further down shows.
  EXPECT_FALSE(p.rekey(2, key_of(2, 31), 0, pout));
  EXPECT_FALSE(p.rekey(1, key_of(2), 0, pout));
  pout.clear();
  ASSERT_TRUE(p.rekey(2, key_of(2), 1, pout));
  ASSERT_EQ(pout.size(), 1u);
  EXPECT_FALSE(p.rekey(2, key_of(3), 2, pout));  // a repeated one
  // The new generation arrives from neighbour 3 this time, so it is forwarded to 1 and 2.
  v.on_frame(30, pid(3), pout[0].bytes, out);
  EXPECT_EQ(peers_of(out), (std::vector<PeerId>{pid(1), pid(2)}));

  // A bad signature on a newer generation counts.
  out.clear();
  std::vector<Outgoing> p3;
  ASSERT_TRUE(p.rekey(3, key_of(3), 2, p3));
  // The viewer is at generation 2, so this frame for generation 3 is new enough to be checked and
  // not skipped as old. It is then counted as bad and not forwarded.
  Bytes forged = p3.at(0).bytes;
  forged.back() ^= 1;
  v.on_frame(40, pid(1), forged, out);
  EXPECT_EQ(v.counters().bad_frames, 1u);
  EXPECT_TRUE(out.empty());
}

// A publisher holding seq 5 of layer 0 (three pieces) with neighbours 1 and 2, each
// of which asked for it.
struct Queued {
  State p = publisher();
  std::vector<Outgoing> out;
  std::uint64_t per_peer = 0;
  Queued() {
    // Feeding comes before the neighbours are added. Otherwise the segment would also be pushed
    // unasked, and the queue would hold more than the pieces the two wants put there.
    feed(p, 0, 5, 0, 40'000, out);
    p.set_peers_inner({relay(1), relay(2)}, {}, out);
    for (std::uint8_t n : {1, 2}) {
      p.on_frame(10, pid(n), Frame{swarmwire::Want{5, 0}}.encode(), out);
    }
    // Both neighbours asked for the same segment, so each owns half of the queued bytes.
    per_peer = p.counters().queued_bytes / 2;
  }
};

TEST(SwarmNet, ACongestedPeerWaitsWhileTheOthersPiecesGoInOrder) {
  Queued q;
  ASSERT_EQ(q.p.queued(), 6u);
  RecordingClient c;
  c.connected = {pid(1), pid(2)};
  // Neighbour 1 has too many unacknowledged bytes, and its pieces were queued first. The queue has
  // to skip past them without reordering neighbour 2's.
  c.unacked[pid(1)] = 300'000;
  q.p.flush_uploads(20, c);
  ASSERT_EQ(c.sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.sent[i].peer, pid(2));
    EXPECT_EQ(c.sent[i].tag, 6);
    const auto piece = Frame::decode(c.sent[i].datagram);
    ASSERT_TRUE(piece);
    EXPECT_EQ(std::get<swarmwire::Piece>(piece->body).index, i);
  }
  // Neighbour 1's three pieces stay queued for a later flush.
  EXPECT_EQ(q.p.queued(), 3u);
  EXPECT_EQ(q.p.counters().queued_bytes, q.per_peer);
  EXPECT_EQ(q.p.counters().pieces_out, 3u);
}

TEST(SwarmNet, APeerWithoutConnectionLosesItsQueue) {
  Queued q;
  RecordingClient c;
  c.connected = {pid(2)};
  c.unacked[pid(2)] = 300'000;  // 2 waits; 1 has no connection
  const std::uint64_t before = q.p.counters().queued_bytes;
  q.p.flush_uploads(20, c);
  EXPECT_TRUE(c.sent.empty());
  EXPECT_EQ(q.p.queued(), 3u);
  // The byte count must drop together with the pieces, because queued bytes are also used to book
  // upload time.
  EXPECT_EQ(q.p.counters().queued_bytes, before - q.per_peer);
}

TEST(SwarmNet, TheBucketStartsAt96KiBAndHoldsAtMost200Ms) {
  struct Case {
    double upload;
    double cap;
  };
  // At 10,000 kbps the rate is 0.6 x 10,000 = 6,000 kbps, or 750 bytes per ms, and 200 ms of it is
  // 150,000 bytes. At 1,000 kbps that would be 15,000, so the starting 98,304 remains the cap.
  for (const Case& c : {Case{10'000, 150'000}, Case{1'000, 98'304}}) {
    Params p = viewer_params();
    p.upload_kbps = c.upload;
    State s(std::move(p), nullptr);
    EXPECT_EQ(s.tokens(), 98'304);
    RecordingClient client;
    // A minute at 750 bytes per ms would add 45,000,000 bytes, so the result shows the cap at
    // work.
    s.flush_uploads(60'000, client);
    EXPECT_EQ(s.tokens(), c.cap);
  }
  // Metered: no rate, the bucket only keeps what it held.
  Params m = viewer_params();
  m.metered = true;
  State s(std::move(m), nullptr);
  RecordingClient client;
  s.flush_uploads(60'000, client);
  EXPECT_EQ(s.tokens(), 98'304);
}

TEST(SwarmNet, SetPeersInnerKeepsTheOthersStateAndSendsTheKeyToNewOnes) {
  State p = publisher();
  std::vector<Outgoing> pout;
  p.set_peers_inner({relay(9)}, {}, pout);
  State v(viewer_params(), nullptr);
  std::vector<Outgoing> out;
  v.set_peers_inner({relay(1, 30), relay(3)}, {}, out);
  v.on_frame(10, pid(1), pout.at(0).bytes, out);
  swarmwire::Have have;
  have.entries = {{100, 1}};
  v.on_frame(20, pid(1), Frame{std::move(have)}.encode(), out);
  // Drops the key frame the viewer forwarded to neighbour 3, so that what remains comes from the
  // next call.
  out.clear();

  // One call adds 2, names 1 again and removes 3. Neighbour 1 keeps its haves and round-trip time,
  // while 2 starts with nothing held.
  EXPECT_EQ(v.set_peers_inner({relay(2), relay(1, 99)}, {pid(3)}, out), 2u);
  EXPECT_EQ(v.neighbours(), (std::vector<PeerId>{pid(1), pid(2)}));
  const auto& n = v.peer().neighbours();
  EXPECT_TRUE(n[0].holds(100, 0));
  EXPECT_EQ(n[0].rtt_ms, 30);  // named again in add: unchanged
  EXPECT_FALSE(n[1].holds(100, 0));
  ASSERT_EQ(out.size(), 2u);  // the key frame to every add entry
  EXPECT_EQ(out[0].peer, pid(2));
  EXPECT_EQ(out[0].bytes, pout[0].bytes);
  EXPECT_FALSE(v.is_neighbour(pid(3)));
  // A removed peer is no longer a neighbour but is still remembered.
  EXPECT_TRUE(v.knows(pid(3)));
}

TEST(SwarmNet, OnlyThePinnedLoopbackSenderFeedsThePublisher) {
  State p = publisher();
  std::vector<Outgoing> out;
  const Bytes c = chunk(1, 0, Bytes(10, 1));
  EXPECT_FALSE(p.on_loopback(0, SocketAddr::v4({192, 168, 1, 5}, 40000), c, out));
  // A sender from outside loopback is refused and does not take the place of the front-end, so the
  // next sender can still be pinned.
  EXPECT_FALSE(p.front_end());
  EXPECT_TRUE(p.on_loopback(0, kFront, c, out));
  EXPECT_EQ(p.front_end(), kFront);
  // The address is the same but the port differs, and that is enough to be refused once a
  // front-end is pinned.
  EXPECT_FALSE(p.on_loopback(0, SocketAddr::v4({127, 0, 0, 1}, 40001), chunk(2, 0, c), out));
  EXPECT_TRUE(p.on_loopback(0, kFront, chunk(3, 4, c), out));  // layer 4: ignored
  EXPECT_EQ(p.counters().published, 1u);
  EXPECT_NE(p.peer().stored(1, 0), nullptr);
}

TEST(SwarmNet, APublisherWithoutKeyDropsChunksUntilItsFirstRekey) {
  State p(publisher_params(false), nullptr);
  std::vector<Outgoing> out;
  feed(p, 0, 1, 0, 100, out);
  EXPECT_EQ(p.counters().no_key, 1u);
  EXPECT_EQ(p.counters().published, 0u);
  // The first key may come with any higher generation, here 4. The chunk dropped before it is not
  // sealed afterwards, so the count below is 1.
  EXPECT_TRUE(p.rekey(4, key_of(5), 0, out));
  feed(p, 0, 2, 0, 100, out);
  EXPECT_EQ(p.counters().published, 1u);
}

TEST(SwarmNet, AReopenedPublisherUnderTheSameKeyNeverSealsASeqTwice) {
  // The ledger outlives both publisher states and carries the highest seq sealed in each layer. A
  // reopened publisher has no such record of its own and would reuse a counter under the same key.
  auto ledger = std::make_shared<meetmedia::CtrLedger>();
  std::vector<Outgoing> out;
  {
    State first = publisher(ledger);
    feed(first, 0, 5, 0, 100, out);
    EXPECT_EQ(first.counters().published, 1u);
  }
  State again = publisher(ledger);
  feed(again, 0, 5, 0, 100, out);
  feed(again, 0, 4, 1, 100, out);  // another layer has its own mark
  EXPECT_EQ(again.counters().seal_refused, 1u);
  feed(again, 0, 6, 0, 100, out);
  // Seq 4 on layer 1 and seq 6 on layer 0 went through, while the repeated seq 5 on layer 0 was
  // refused.
  EXPECT_EQ(again.counters().published, 2u);
}

TEST(SwarmNet, PublishingAnnouncesPushesAndTheSecondHaveCoversTheNewestFive) {
  State p = publisher();
  std::vector<Outgoing> out;
  // Neighbour 2 is nearer but does not relay, so neighbour 1 is the one push target. Both still
  // get haves.
  p.set_peers_inner({relay(1, 20), {pid(2), 10, false, false}}, {}, out);
  out.clear();
  feed(p, 0, 1, 0, 100, out);
  // A have to every neighbour, and the pieces queued unasked for the push target.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(body<swarmwire::Have>(out[0]));
  EXPECT_FALSE(out[0].reliable);
  EXPECT_EQ(p.queued(), 1u);
  for (std::uint32_t s = 2; s <= 9; ++s) feed(p, 0, s, 0, 100, out);
  out.clear();
  std::vector<Bytes> chunks;
  // Seqs 1 to 9 are published by now, and the have sent by this tick lists the newest five, 5 to
  // 9, once for each neighbour.
  p.tick(1, out, chunks);
  ASSERT_EQ(out.size(), 2u);
  const auto have = body<swarmwire::Have>(out[0]);
  ASSERT_TRUE(have);
  ASSERT_EQ(have->entries.size(), 5u);
  EXPECT_EQ(have->entries.front().seq, 5u);
  EXPECT_EQ(have->entries.back().seq, 9u);
  // The queued bytes book the upload ahead (the ticker's first step).
  EXPECT_EQ(p.peer().busy_until(),
            static_cast<std::uint64_t>(static_cast<double>(p.counters().queued_bytes) /
                                       p.rate()) + 1);
}

TEST(SwarmNet, ThePublishersStoreKeepsTheNewestTwelveSeqs) {
  State p = publisher();
  std::vector<Outgoing> out;
  for (std::uint32_t s = 1; s <= 20; ++s) feed(p, 0, s, 0, 10, out);
  // Seqs 9 to 20 remain. A publisher has no play position to drop old seqs by, so the limit is on
  // the number of seqs.
  EXPECT_EQ(p.peer().store_size(), 12u);
  EXPECT_EQ(p.peer().stored(8, 0), nullptr);
  EXPECT_NE(p.peer().stored(9, 0), nullptr);
}

// Publisher and viewer states exchanging frames on one manual clock: what the
// front-end feeds comes out of the viewer's loopback chunks, byte for byte.
TEST(SwarmNet, AViewerPlaysWhatThePublisherWasFed) {
  State p = publisher();
  Params vp = viewer_params();
  vp.device_key = pid(0x43);
  State v(std::move(vp), nullptr);
  std::vector<Outgoing> to_v, to_p;
  p.set_peers_inner({relay(2)}, {}, to_v);
  // The two sides use their own ids for each other: the viewer is pid(2) to the publisher, and the
  // publisher is pid(1) to the viewer, who treats it as a seed.
  v.set_peers_inner({{pid(1), 20, true, true}}, {}, to_p);
  struct Link final : MediaClient {
    std::vector<Outgoing>* sink;
    bool meet_media_send(const PeerId&, ByteView) override { return true; }
    bool media_send(const PeerId&, ByteView) override { return true; }
    // Puts whatever a flush sends back among the outgoing frames, so pieces and control frames are
    // delivered by the same loop. With zero unacknowledged bytes a peer is never held back as
    // congested.
    bool meet_send(const PeerId& to, ByteView b, bool r) override {
      sink->push_back({to, Bytes(b.begin(), b.end()), r});
      return true;
    }
    std::optional<std::uint64_t> meet_unacked(const PeerId&) override { return 0; }
  };
  std::map<std::pair<std::uint32_t, std::uint8_t>, Bytes> played;
  std::map<std::pair<std::uint32_t, std::uint8_t>, Bytes> partial;
  const auto payload = [](std::uint32_t s, std::uint8_t l) {
    // Length depends on the layer and the fill byte on both seq and layer. The 13 seqs used here
    // give 52 different fill bytes, so a swapped layer or seq would be noticed.
    return Bytes(500 + l * 700, static_cast<std::uint8_t>(s * 4 + l));
  };
  for (std::uint64_t now = 0; now <= 20'000; now += kTickMs) {
    // Publishes seqs 1 to 13, one each second. This relies on kTickMs dividing 1,000, or some
    // seconds would be stepped over. The loop runs on to 20,000 because a seq plays seconds after
    // it is published.
    if (now % 1'000 == 0 && now <= 12'000) {
      const auto seq = static_cast<std::uint32_t>(now / 1'000 + 1);
      for (std::uint8_t l = 0; l < 4; ++l) {
        ASSERT_TRUE(p.on_loopback(now, kFront, chunk(seq, l, payload(seq, l)), to_v));
      }
    }
    std::vector<Bytes> chunks, ignored;
    p.tick(now, to_v, ignored);
    v.tick(now, to_p, chunks);
    for (const Bytes& c : chunks) {
      const std::uint32_t seq = (c[0] << 24) | (c[1] << 16) | (c[2] << 8) | c[3];
      // Gathers the data after the 6-byte header for each seq and layer. The last flag moves the
      // result to played and leaves an empty buffer behind.
      Bytes& b = partial[{seq, c[4]}];
      b.insert(b.end(), c.begin() + 6, c.end());
      if (c[5] & 1) played[{seq, c[4]}] = std::exchange(b, {});
    }
    Link lp, lv;
    lp.sink = &to_v;
    lv.sink = &to_p;
    p.flush_uploads(now, lp);
    v.flush_uploads(now, lv);
    // An answer made in one round is delivered in the next, so a have and the want it causes get
    // across within one time step. Pieces asked for here leave with the flush of the next step.
    for (int round = 0; round < 4; ++round) {
      // Both lists are emptied before delivery because handling a frame appends to them, and
      // growing a vector while looping over it would invalidate the loop.
      auto a = std::exchange(to_v, {});
      auto b = std::exchange(to_p, {});
      for (const auto& o : a) v.on_frame(now, pid(1), o.bytes, to_p);
      for (const auto& o : b) p.on_frame(now, pid(2), o.bytes, to_v);
    }
  }
  ASSERT_GE(played.size(), 10u);
  for (const auto& [at, bytes] : played) EXPECT_EQ(bytes, payload(at.first, at.second));
  EXPECT_EQ(v.counters().bad_frames, 0u);
  EXPECT_GT(v.counters().delivered_layers, 10u);
}

// The sockets: a real SwarmNet pins its first front-end and sends it what is played.
TEST(SwarmNet, TheLoopbackReaderPinsItsFirstSender) {
  runtime::Runtime rt{"swarmnet-test"};
  auto poster = std::make_shared<testing::RecordingPoster>();
  Hooks h;
  h.poster = poster;
  // Without the ticker nothing runs on a timer, so changes in the counters come from the datagrams
  // sent below.
  h.ticker = false;
  auto net = SwarmNet::open(rt.executor(), h, publisher_params());
  ASSERT_TRUE(net);
  testing::FrontEnd fe1, fe2;
  const auto published = [&] { return (*net)->stats()["published"].get<std::uint64_t>(); };
  // The reader works apart from this thread, so the count is polled, for at most 20 seconds,
  // instead of being checked straight after a send.
  const auto wait_for = [&](std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (published() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return published() >= n;
  };
  fe1.send((*net)->port(), chunk(1, 0, Bytes(10, 1)));
  // The wait makes sure fe1 is pinned before fe2 sends; otherwise either of them could be first.
  ASSERT_TRUE(wait_for(1));
  fe2.send((*net)->port(), chunk(2, 0, Bytes(10, 2)));
  fe1.send((*net)->port(), chunk(3, 4, Bytes(10, 3)));
  fe1.send((*net)->port(), chunk(4, 0, Bytes(10, 4)));
  // Seq 4 was sent last, so once it has been counted the two datagrams before it have had their
  // turn, and looking for seq 2 is meaningful.
  ASSERT_TRUE(wait_for(2));
  (*net)->with_state([](State& s) {
    EXPECT_EQ(s.peer().stored(2, 0), nullptr);
    EXPECT_NE(s.peer().stored(4, 0), nullptr);
  });
  EXPECT_EQ(published(), 2u);
}

}  // namespace
}  // namespace wxr::calls::swarmnet
