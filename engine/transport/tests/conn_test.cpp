/*
 * Drives Conn on virtual time: the tests pass microsecond timestamps in, so deadlines and counts
 * are checked exactly and no test sleeps. The first part tests the range and RTT helpers, then
 * uses Wire, where one real connection faces a scripted peer: send seals chosen frames and feeds
 * them to recv, take pulls and decodes the next packet, and events drains what the connection
 * reported. The second part joins two connections over a simulated link through ConnPair, with
 * Transfer collecting what side B receives. A connection acts only when called, so a test must
 * advance the time, call on_timeout when due and then poll for packets.
 */
#include "transport/conn.h"

#include <gtest/gtest.h>

#include <numeric>

#include "transport/testing/conn_pair.h"
#include "transport/testing/simlink.h"

namespace wxr {
namespace {

using testing::ConnPair;
using testing::LinkConfig;
using testing::session_pair;
using testing::test_addr;

// Wire starts its connection on kPath, and send uses kPath as the source unless told otherwise.
// kNewPath stands for the same peer showing up at another address.
const Path kPath = Path::direct(test_addr(2, 5000));
const Path kNewPath = Path::direct(test_addr(3, 6000));

// A connection under test and a hand-driven peer that seals frames of its choosing
// and opens what the connection sends.
class Wire {
 public:
  // Relies on session_pair giving matching keys on each call: peer_rx comes from a second call,
  // yet must open what the first call's session sealed. Keeping it apart from peer_tx leaves the
  // sealing session's state untouched by take.
  explicit Wire(ConnSettings settings = {}) {
    auto [ours, theirs] = session_pair();
    conn.emplace(std::move(ours), kPath, 0, settings);
    peer_tx.emplace(std::move(theirs));
    // A second peer-side session opens what the connection seals.
    peer_rx.emplace(std::move(session_pair().second));
  }

  // Seals the frames as the peer's next packet and hands it to the connection.
  std::expected<void, ConnError> send(std::uint64_t now, const std::vector<Frame>& frames,
                                      const Path& from = kPath) {
    // The frames are encoded in list order into one payload, so a test controls exactly which
    // frames share a packet and in which order they are processed.
    Bytes payload;
    for (const Frame& f : frames) Frame::encode(f, payload);
    SealedPacket p = peer_tx->seal(std::move(payload));
    last_peer_pn = p.packet_number;
    // Success here means only that the packet was not rejected. A packet refused for a memory
    // limit also returns success, so tests look at received_ranges to learn whether it will be
    // acknowledged.
    return conn->recv(now, from, p.datagram);
  }

  // A decoded outgoing packet. The size is that of the sealed datagram, so it counts padding and
  // sealing overhead even though padding is dropped from the frames.
  struct Out {
    Path path;
    std::uint64_t pn;
    std::size_t size;
    std::vector<Frame> frames;
  };
  // The connection's next packet, opened and parsed (padding dropped).
  std::optional<Out> take(std::uint64_t now) {
    // Polling does not run timers. A test that wants loss detection, probes or keep-alives at this
    // time must call on_timeout first.
    auto t = conn->poll_transmit(now);
    if (!t) return std::nullopt;
    auto opened = peer_rx->open(t->datagram);
    EXPECT_TRUE(opened);
    auto frames = Frame::parse_all(opened->plaintext);
    EXPECT_TRUE(frames);
    std::erase_if(*frames, [](const Frame& f) { return f.is<Frame::Padding>(); });
    return Out{t->path, opened->packet_number, t->datagram.size(), std::move(*frames)};
  }

  // Empties the event queue, so a second call returns just the events raised since the first.
  // Tests use this to show that a step raised nothing new.
  std::vector<ConnEvent> events() {
    std::vector<ConnEvent> out;
    while (auto e = conn->poll_event()) out.push_back(std::move(*e));
    return out;
  }

  // Optional because the sessions are filled in the constructor body, after the pair has been
  // split into its two halves.
  std::optional<Conn> conn;
  std::optional<Session> peer_tx;
  std::optional<Session> peer_rx;
  std::uint64_t last_peer_pn = 0;
};

// Builds an Ack with a single range. The larger number comes first, the same order that AckRange
// uses.
Frame::Ack ack_of(std::uint64_t largest, std::uint64_t smallest, std::uint64_t delay = 0) {
  return Frame::Ack{delay, {{largest, smallest}}};
}

// Deterministic bytes from a xorshift generator. The length does not enter the state, so a shorter
// pattern with the same seed is a prefix of a longer one; the loss test compares a resent first
// chunk with pattern(1156, 1) on that ground.
Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  // The added 1 keeps seed 0 usable: its state starts at 1, while a xorshift state of 0 would
  // yield zeros for ever.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<std::uint8_t>(x);
  }
  return b;
}

// ---- pure parts ----

TEST(ConnRanges, InsertMergeAndTrim) {
  // Ranges are kept highest first, each as largest then smallest. Inserting 4 between {5, 5} and
  // {3, 1} must join both neighbours into {5, 1}, not just extend one of them.
  conn::RecvRanges r;
  for (std::uint64_t pn : {1, 2, 3, 5}) r.insert(pn);
  EXPECT_EQ(r.ranges(), (std::vector<AckRange>{{5, 5}, {3, 1}}));
  r.insert(4);
  EXPECT_EQ(r.ranges(), (std::vector<AckRange>{{5, 1}}));
  r.insert(0);
  r.insert(9);
  r.insert(7);
  // 8 closes the gap between 7 and 9, while 6 is still absent, so {9, 7} and {5, 0} stay apart.
  r.insert(8);
  EXPECT_EQ(r.ranges(), (std::vector<AckRange>{{9, 7}, {5, 0}}));

  conn::RecvRanges gaps;
  for (std::uint64_t pn = 0; pn <= 66; pn += 2) gaps.insert(pn);  // 34 ranges, 33 gaps
  // At most 32 ranges are kept and the lowest go first: of the even numbers 0 to 66, the ranges
  // for 0 and 2 are dropped, which leaves 4 as the lowest.
  ASSERT_EQ(gaps.ranges().size(), 32u);
  EXPECT_EQ(gaps.ranges().front(), (AckRange{66, 66}));
  EXPECT_EQ(gaps.ranges().back(), (AckRange{4, 4}));
}

// The peer's reported delay is taken off a sample, capped at 5,000, and only if more than 1,000
// remains. So 50,000 with delay 9,000 gives 45,000, and 5,001 with 4,000 gives 1,001, but 5,000
// with 4,000 would leave exactly 1,000 and is used whole.
TEST(ConnRtt, SampleTable) {
  struct Case {
    std::uint64_t sample, delay, want;
  };
  const Case cases[] = {
      {30'000, 4'000, 26'000}, {4'500, 4'000, 4'500}, {50'000, 9'000, 45'000},
      {5'001, 4'000, 1'001},   {5'000, 4'000, 5'000},
  };
  for (const auto& c : cases) {
    // A fresh estimate for each row, because the first sample sets srtt directly and var to half
    // of it; later samples are blended in.
    conn::RttEstimate e;
    EXPECT_EQ(e.update(c.sample, c.delay), c.want) << c.sample << " " << c.delay;
    EXPECT_EQ(e.srtt, c.want);
    EXPECT_EQ(e.var, c.want / 2);
  }
  conn::RttEstimate e;
  e.update(100'000, 0);
  e.update(60'000, 0);
  // The deviation is measured against the old srtt: 100,000 - 60,000 = 40,000, giving var 47,500.
  // Updating srtt to 95,000 first would make the deviation 35,000 and the result wrong.
  EXPECT_EQ(e.var, (3 * 50'000 + 40'000) / 4);
  EXPECT_EQ(e.srtt, (7 * 100'000 + 60'000) / 8);
}

// ---- acknowledgements ----

TEST(Conn, AckTiming) {
  Wire w;
  ASSERT_TRUE(w.send(1000, {Frame::Ping{}}));
  EXPECT_EQ(w.conn->ack_deadline(), 6000u);
  EXPECT_EQ(w.conn->next_timeout(), 6000u);
  EXPECT_FALSE(w.take(5999));
  ASSERT_TRUE(w.send(2000, {Frame::Ping{}}));
  EXPECT_EQ(w.conn->ack_deadline(), 2000u);
  auto out = w.take(2000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frames, (std::vector<Frame>{Frame::Ack{0, {{1, 0}}}}));
  EXPECT_FALSE(w.take(2000));  // an Ack alone asks for nothing back

  // Packets of only non-eliciting frames arm nothing.
  const std::vector<std::vector<Frame>> quiet = {{Frame::Ack{0, {{0, 0}}}},
                                                 {Frame::PathResponse{{1}}},
                                                 {Frame::Padding{10}},
                                                 {Frame::Unknown{0x80}}};
  for (const auto& frames : quiet) {
    ASSERT_TRUE(w.send(3000, frames));
    EXPECT_FALSE(w.conn->ack_deadline());
  }
  Wire c;
  ASSERT_TRUE(c.send(0, {Frame::Close{1}}));
  EXPECT_FALSE(c.conn->ack_deadline());
}

// Sends count packets of new stream data, one every gap microseconds from start.
void send_packets(Wire& w, int count, std::uint64_t start, std::uint64_t gap) {
  // Each packet carries 1,156 bytes of stream data, so count packets use up the buffer exactly.
  // The callers' gap of 1,100 us is above the 1,069 us that pacing puts between full packets, so
  // no take comes too early.
  w.conn->stream_send(0, pattern(1156 * count, 1));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(w.take(start + i * gap)) << i;
}

TEST(Conn, LossByThresholdAndSpuriousLoss) {
  Wire w;
  send_packets(w, 11, 0, 1100);
  ASSERT_EQ(w.conn->packets_in_flight(), 11u);
  // Packet 10 left at 11,000, so the Ack at 111,000 gives an RTT of 100,000. With the starting
  // threshold of 3, packets up to 10 - 3 = 7 are lost. None is lost by age: even packet 0 is
  // 111,000 old, below the 112,500 loss delay.
  ASSERT_TRUE(w.send(111'000, {ack_of(10, 10)}));
  EXPECT_EQ(w.conn->srtt(), 100'000u);
  EXPECT_EQ(w.conn->stats().packets_lost, 8u);  // 0..7; 8 and 9 are within the threshold
  EXPECT_EQ(w.conn->packets_in_flight(), 2u);
  EXPECT_EQ(w.conn->lost_records(), 8u);
  EXPECT_EQ(w.conn->bbr().lost_in_round(), 8 * 1215u);

  // Packet 3 was only late: the threshold learns the reordering, the time step grows
  // and the controller gets its bytes back.
  ASSERT_TRUE(w.send(112'000, {ack_of(3, 3)}));
  EXPECT_EQ(w.conn->stats().spurious_losses, 1u);
  // Packet 3 was overtaken by 10, a distance of 7, so the threshold becomes 8 and the same
  // reordering would no longer count as a loss.
  EXPECT_EQ(w.conn->packet_threshold(), 8u);
  EXPECT_EQ(w.conn->time_step(), 2u);
  EXPECT_EQ(w.conn->bbr().lost_in_round(), 7 * 1215u);
  EXPECT_EQ(w.conn->lost_records(), 7u);

  // The lost chunks come again, lowest offset first.
  auto out = w.take(200'000);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->frames.empty());
  // The stream frame is taken from the back because other frames may stand before it in the
  // packet.
  const auto& s = out->frames.back().as<Frame::Stream>();
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.data, Bytes(pattern(1156, 1)));
}

TEST(Conn, PacketsOlderThanTheLossDelayAreLost) {
  Wire w;
  send_packets(w, 3, 0, 1100);
  // Packets 0 and 1 trail the largest acknowledged by 2 and 1, below the threshold of 3, so only
  // age can declare them lost. The loss delay is 9/8 of the RTT: packet 0, sent at 0, falls due at
  // 112,500 and packet 1 not before 113,600, hence a single loss.
  ASSERT_TRUE(w.send(100'000 + 2200, {ack_of(2, 2)}));  // srtt 100,000: delay 112,500
  EXPECT_EQ(w.conn->stats().packets_lost, 0u);
  EXPECT_EQ(w.conn->next_timeout(), 112'500u);
  w.conn->on_timeout(112'499);
  EXPECT_EQ(w.conn->stats().packets_lost, 0u);
  w.conn->on_timeout(112'500);
  EXPECT_EQ(w.conn->stats().packets_lost, 1u);
}

TEST(Conn, ProbeTimeoutBacksOffTo1024Times) {
  ConnSettings quiet;
  // Moves the keep-alive and idle timers far past the roughly 1,249 s this test spans, so
  // next_timeout reports the probe timeout alone.
  quiet.keepalive_min = quiet.keepalive_max = quiet.idle_timeout = 1ull << 50;
  Wire w(quiet);
  w.conn->stream_send(0, pattern(100, 2));
  ASSERT_TRUE(w.take(0));
  std::uint64_t sent_at = 0;
  for (int k = 0; k < 13; ++k) {
    // The wait doubles from 305,000 us with each timeout and stops at a factor of 1,024, so the
    // last three rounds (k = 10, 11 and 12) each wait 312,320,000 us. Each wait counts from the
    // latest probe.
    const std::uint64_t want = sent_at + (305'000ull << std::min(k, 10));
    ASSERT_EQ(w.conn->next_timeout(), want) << "timeout " << k;
    w.conn->on_timeout(want - 1);
    ASSERT_EQ(w.conn->packets_in_flight(), 1u);
    w.conn->on_timeout(want);
    // The timeout takes the packet out of flight, which lets the next take send its data again
    // from offset 0 in a new packet.
    EXPECT_EQ(w.conn->packets_in_flight(), 0u);
    auto probe = w.take(want);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames.front().as<Frame::Stream>().offset, 0u);
    sent_at = want;
  }
  EXPECT_EQ(w.conn->stats().packets_lost, 0u);  // timeouts do not count as losses
  EXPECT_EQ(w.conn->lost_records(), 0u);
}

TEST(Conn, AckCostDoesNotDependOnTheRangeWidth) {
  std::uint64_t work[2];
  for (int wide = 0; wide < 2; ++wide) {
    Wire w;
    // Moves the first packet number to 1,000,000, so an Ack reaching down to 0 covers 1,000,010
    // numbers of which just ten belong to packets in flight.
    w.conn->session().skip_sends_for_testing(1'000'000);
    send_packets(w, 10, 0, 1100);
    const std::uint64_t top = w.conn->session().next_packet_number() - 1;
    const std::uint64_t low = wide ? 0 : top - 9;
    ASSERT_TRUE(w.send(50'000, {ack_of(top, low)}));
    EXPECT_EQ(w.conn->packets_in_flight(), 0u);
    work[wide] = w.conn->stats().ack_work;
  }
  // The work must follow the packets actually tracked. If the code walked every number in a range,
  // a peer could force a million steps with one small frame, and the wide case would differ here.
  EXPECT_EQ(work[0], work[1]);
  EXPECT_LE(work[1], 12u);
}

TEST(Conn, AckOfUnsentPacketsIsIgnored) {
  Wire w;
  send_packets(w, 2, 0, 1100);
  // Only packets 0 and 1 were sent, so this Ack also claims packet 2. It is ignored as a whole,
  // leaving 0 and 1 in flight, and the packet carrying it is still accepted.
  ASSERT_TRUE(w.send(50'000, {ack_of(2, 0)}));
  EXPECT_EQ(w.conn->packets_in_flight(), 2u);
}

// ---- sending ----

TEST(Conn, PacingReleaseIsRoundedUpToWholeMicroseconds) {
  Wire w;
  w.conn->stream_send(0, pattern(5000, 3));
  auto first = w.take(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size, 1215u);
  // 1,215 bytes at 113,738.24 / 100,000 bytes per microsecond: 1,068.2 us.
  EXPECT_EQ(w.conn->next_timeout(), 1069u);
  EXPECT_FALSE(w.take(1068));
  EXPECT_TRUE(w.take(1069));
}

TEST(Conn, LostChunkIsSplitBehindAnAck) {
  // A chunk already sent once need not go out again in one piece. The Ack takes 30 of the 1,156
  // bytes the packet has for stream data, so 1,126 are resent beside it and the other 30 follow in
  // the next packet from offset 1,126.
  Wire w;
  w.conn->stream_send(0, pattern(1156, 4));
  auto first = w.take(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->frames.size(), 1u);
  ASSERT_EQ(first->frames[0].as<Frame::Stream>().data.size(), 1156u);
  w.conn->on_timeout(305'000);  // the probe timeout declares it lost

  // Thirteen single-packet ranges with the largest at 64 make a 30-byte Ack.
  w.peer_tx->skip_sends_for_testing(40);
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(w.send(305'000, {Frame::Ping{}}));
    w.peer_tx->skip_sends_for_testing(1);
  }
  auto out = w.take(305'000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->frames.size(), 2u);
  Bytes ack;
  Frame::encode(out->frames[0], ack);
  EXPECT_EQ(ack.size(), 30u);
  const auto& part = out->frames[1].as<Frame::Stream>();
  EXPECT_EQ(part.offset, 0u);
  EXPECT_EQ(part.data.size(), 1126u);
  auto rest = w.take(400'000);
  ASSERT_TRUE(rest);
  const auto& tail = rest->frames.at(0).as<Frame::Stream>();
  EXPECT_EQ(tail.offset, 1126u);
  EXPECT_EQ(tail.data.size(), 30u);
  Bytes joined = part.data;
  joined.insert(joined.end(), tail.data.begin(), tail.data.end());
  EXPECT_EQ(joined, pattern(1156, 4));
}

TEST(Conn, NewDataRotatesOverStreams) {
  Wire w;
  w.conn->stream_send(2, Bytes(10, 2));
  ASSERT_TRUE(w.take(0));  // the cursor is now 3
  // Streams are served from the cursor upwards and then from the lowest id: with the cursor at 3,
  // stream 6 goes first, then 0 and 2. Without the cursor a low id with much data could hold back
  // the others.
  for (std::uint64_t id : {0, 2, 6})
    w.conn->stream_send(id, Bytes(100, static_cast<std::uint8_t>(id)));
  auto out = w.take(10'000);
  ASSERT_TRUE(out);
  std::vector<std::uint64_t> ids;
  for (const Frame& f : out->frames) ids.push_back(f.as<Frame::Stream>().id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 0, 2}));
}

TEST(Conn, DatagramLimits) {
  Wire w;
  // 1,174 bytes is the largest datagram that is sent. A larger one produces no packet, not even a
  // partial one, since datagrams are not split.
  w.conn->send_datagram(1, Bytes(1175, 0));
  EXPECT_FALSE(w.take(0));
  w.conn->send_datagram(2, Bytes(1174, 0));
  auto one = w.take(0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->frames, (std::vector<Frame>{Frame::Datagram{2, Bytes(1174, 0)}}));

  // 257 datagrams go into a queue that keeps 256, and the oldest gives way. All the rest are taken
  // at time 1, so the test also expects datagrams not to wait for the pacing that holds back
  // stream data.
  for (std::uint64_t label = 0; label <= 256; ++label) w.conn->send_datagram(label, Bytes(500, 1));
  std::vector<std::uint64_t> labels;
  while (auto out = w.take(1)) {
    for (const Frame& f : out->frames) labels.push_back(f.as<Frame::Datagram>().label);
  }
  std::vector<std::uint64_t> want(256);
  std::iota(want.begin(), want.end(), 1);  // the first one was pushed out
  EXPECT_EQ(labels, want);
}

// ---- receiving ----

TEST(Conn, ReceiveLimits) {
  Wire w;
  // Streams 0 to 7 fill the limit of eight. The ninth is dropped, yet its packet is acknowledged,
  // unlike one refused for reorder memory; the streams already open go on accepting data.
  for (std::uint64_t id = 0; id < 8; ++id)
    ASSERT_TRUE(w.send(0, {Frame::Stream{id, 0, false, Bytes{1}}}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{8, 0, false, Bytes{1}}}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{3, 1, false, Bytes{2}}}));
  EXPECT_EQ(w.conn->stream_read(8), Bytes{});
  EXPECT_EQ(w.conn->stream_read(3), (Bytes{1, 2}));
  EXPECT_EQ(w.conn->received_ranges(), (std::vector<AckRange>{{9, 0}}));  // all acknowledged

  // Stream 0 has its receive offset at 1.
  const std::uint64_t ahead = 33'554'432;
  ASSERT_TRUE(w.send(0, {Frame::Stream{0, 1 + ahead + 1, false, Bytes{7}}}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{0, 1 + ahead - 1, false, Bytes{9}}}));
  EXPECT_EQ(w.conn->received_ranges(), (std::vector<AckRange>{{11, 0}}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{0, 1, false, Bytes(1400, 5)}}));
  Bytes got = w.conn->stream_read(0);
  // The read returns the byte that has waited at offset 0 since the first loop plus the 1,400 new
  // ones.
  EXPECT_EQ(got.size(), 1 + 1400u);  // the far segment waits; the one beyond was dropped
}

TEST(Conn, StreamReassemblyAndFin) {
  Wire w;
  // The end of the stream arrives first. No event may be raised until offset 0 fills the gap; then
  // one StreamReadable covers all eight bytes and StreamFinished follows it. The last piece
  // overlaps the stored one at offset 3, and that byte must be delivered once.
  ASSERT_TRUE(w.send(0, {Frame::Stream{4, 6, true, Bytes{6, 7}}}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{4, 3, false, Bytes{3, 4, 5}}}));
  EXPECT_TRUE(w.events().empty());
  ASSERT_TRUE(w.send(0, {Frame::Stream{4, 0, false, Bytes{0, 1, 2, 3}}}));
  EXPECT_EQ(w.events(),
            (std::vector<ConnEvent>{ConnEvent::StreamReadable{4}, ConnEvent::StreamFinished{4}}));
  EXPECT_EQ(w.conn->stream_read(4), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(w.send(0, {Frame::Stream{4, 2, false, Bytes{2}}}));  // duplicate
  EXPECT_TRUE(w.events().empty());
  ASSERT_TRUE(w.send(0, {Frame::Datagram{77, Bytes{1, 2}}}));
  EXPECT_EQ(w.events(), (std::vector<ConnEvent>{ConnEvent::Datagram{77, Bytes{1, 2}}}));
}

TEST(Conn, RefusedPacketsFail) {
  Wire w;
  EXPECT_EQ(w.conn->recv(0, kPath, Bytes(10, 1)).error(), ConnError::Truncated);
  Bytes bad_phase(12, 0);
  // The byte at index 10 is checked before decryption, so this packet is Malformed and not Decrypt
  // although it was never sealed.
  bad_phase[10] = 2;
  EXPECT_EQ(w.conn->recv(0, kPath, bad_phase).error(), ConnError::Malformed);
  Bytes payload{9};
  SealedPacket p = w.peer_tx->seal(std::move(payload));
  EXPECT_EQ(w.conn->recv(0, kPath, p.datagram).error(), ConnError::Malformed);
  // The packet number was marked as seen when the packet opened, even though its payload was
  // malformed. Repeating the datagram is therefore a Replay, and no frame is parsed a second time.
  EXPECT_EQ(w.conn->recv(0, kPath, p.datagram).error(), ConnError::Replay);
  SealedPacket q = w.peer_tx->seal(Bytes{1});
  q.datagram.back() ^= 1;
  EXPECT_EQ(w.conn->recv(0, kPath, q.datagram).error(), ConnError::Decrypt);
  // Jumps to the top of the number space: UINT64_MAX - 3 is still accepted, while UINT64_MAX - 1
  // is Malformed even though it is sealed correctly.
  w.peer_tx->skip_sends_for_testing(UINT64_MAX - 3 - w.peer_tx->next_packet_number());
  SealedPacket top = w.peer_tx->seal(Bytes{});
  ASSERT_EQ(top.packet_number, UINT64_MAX - 3);
  ASSERT_TRUE(w.conn->recv(0, kPath, top.datagram));
  w.peer_tx->skip_sends_for_testing(1);
  SealedPacket over = w.peer_tx->seal(Bytes{1});
  ASSERT_EQ(over.packet_number, UINT64_MAX - 1);
  EXPECT_EQ(w.conn->recv(0, kPath, over.datagram).error(), ConnError::Malformed);
  EXPECT_EQ(w.conn->stats().packets_dropped, 6u);
  // Only the accepted packet is recorded. It is empty and so asks for no Ack, and the malformed
  // packet 0 must be absent, or the peer would take its frames as processed.
  EXPECT_EQ(w.conn->received_ranges(), (std::vector<AckRange>{{UINT64_MAX - 3, UINT64_MAX - 3}}));
  EXPECT_FALSE(w.conn->ack_deadline());
}

// However many frames a packet holds, and however many Acks, they all take effect
// in order; a bad frame anywhere, even after many good ones, leaves nothing behind.
TEST(Conn, EveryFrameOfAPacketTakesEffectOrNone) {
  // Builds n one-byte stream frames whose value equals their offset, so the bytes read back show
  // both order and completeness.
  const auto bytes = [](std::size_t n, std::uint64_t from) {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.emplace_back(Frame::Stream{0, from + i, false, Bytes{static_cast<std::uint8_t>(from + i)}});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::size_t streams;  // one-byte stream frames at offsets 0..n-1
    bool acks;            // an Ack of packet 0 before them and one of packet 2 after
    bool bad_tail;        // a malformed frame at the end
  };
  for (const Case& c : {Case{"few", 3, false, false}, Case{"few, two acks", 3, true, false},
                        Case{"many", 12, false, false}, Case{"many, two acks", 12, true, false},
                        Case{"few, bad tail", 3, true, true}, Case{"many, bad tail", 12, true, true}}) {
    SCOPED_TRACE(c.name);
    Wire w;
    send_packets(w, 3, 0, 1100);
    ASSERT_EQ(w.conn->packets_in_flight(), 3u);
    std::vector<Frame> frames;
    if (c.acks) frames.emplace_back(ack_of(0, 0));
    for (Frame& f : bytes(c.streams, 0)) frames.push_back(std::move(f));
    if (c.acks) frames.emplace_back(ack_of(2, 2));
    if (c.bad_tail) frames.emplace_back(Frame::Unknown{8});  // no 0x80 bit: malformed
    // The time is just after the third packet at 2,200, so no loss or probe timer interferes with
    // the in-flight count.
    const auto got = w.send(2300, frames);
    if (c.bad_tail) {
      EXPECT_EQ(got.error(), ConnError::Malformed);
      EXPECT_TRUE(w.events().empty());
      EXPECT_TRUE(w.conn->stream_read(0).empty());
      EXPECT_TRUE(w.conn->received_ranges().empty());
      // The two Acks in the packet were well formed, but with the bad tail behind them neither may
      // take effect, so all three packets stay in flight.
      EXPECT_EQ(w.conn->packets_in_flight(), 3u);
      continue;
    }
    ASSERT_TRUE(got);
    Bytes want(c.streams);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(w.conn->stream_read(0), want);
    EXPECT_EQ(w.events().size(), c.streams);  // one StreamReadable per frame
    // Acks of 0 and 2 leave packet 1, which trails the largest by only 1 and so is not declared
    // lost.
    EXPECT_EQ(w.conn->packets_in_flight(), c.acks ? 1u : 3u);
    EXPECT_EQ(w.conn->received_ranges(), (std::vector<AckRange>{{0, 0}}));
  }
}

// A stream frame refused for a reorder memory or segment limit leaves its packet
// unacknowledged, so the peer sends the data again and the stream completes.
TEST(Conn, RefusedSegmentsAreNotAcknowledgedAndCompleteLater) {
  Wire w;
  constexpr std::uint64_t kSeg = 1000, kCount = 5000;
  const Bytes all = pattern(kSeg * (kCount + 1), 9);
  auto seg = [&](std::uint64_t i) {
    return Frame::Stream{0, i * kSeg, false,
                         Bytes(all.begin() + static_cast<long>(i * kSeg),
                               all.begin() + static_cast<long>((i + 1) * kSeg))};
  };
  // Segment 0 is held back, so each of these has to be stored out of order. The limit that bites
  // is 4,096 segments: at 1,000 bytes each they stay well below the 16 MiB memory limit.
  for (std::uint64_t i = 1; i <= kCount; ++i) ASSERT_TRUE(w.send(0, {seg(i)}));
  // Packets 0..4,095 hold segments 1..4,096; the rest were refused.
  EXPECT_EQ(w.conn->received_ranges(), (std::vector<AckRange>{{4095, 0}}));
  EXPECT_EQ(w.conn->stats().packets_refused, kCount - 4096);
  // Filling the gap makes segments 0 to 4,096 contiguous and frees their places. The 904 refused
  // segments then arrive in order and need no reorder storage.
  ASSERT_TRUE(w.send(0, {seg(0)}));
  for (std::uint64_t i = 4097; i <= kCount; ++i) ASSERT_TRUE(w.send(0, {seg(i)}));
  EXPECT_EQ(w.conn->stream_read(0), all);

  // Reorder memory over all streams: 16 MiB of out-of-order data.
  Wire m;
  std::uint64_t accepted = 0;
  for (std::uint64_t id = 0; id < 4; ++id) {
    // Starting at segment 1 leaves offset 0 missing on each stream. With 4,000 segments a stream
    // stays under its own 4,096 limit, so only the memory shared by the streams can refuse
    // packets.
    for (std::uint64_t i = 1; i <= 4000; ++i) {
      ASSERT_TRUE(m.send(0, {Frame::Stream{id, i * 1400, false, Bytes(1400, 1)}}));
    }
  }
  for (const AckRange& r : m.conn->received_ranges()) accepted += r.largest - r.smallest + 1;
  // Each segment is charged its 1,400 bytes plus 64 for bookkeeping: 16,777,152 / 1,464 gives
  // 11,459 accepted and 4,541 refused.
  EXPECT_EQ(accepted, (16'777'216 - 64) / (1400 + 64));
  EXPECT_EQ(m.conn->stats().packets_refused, 16'000 - accepted);
}

// ---- keep-alive, idle, close ----

TEST(Conn, KeepAliveDoublesOnVirtualTime) {
  Wire w;
  std::uint64_t last_send = 0;
  std::vector<std::uint64_t> gaps;
  while (gaps.size() < 7) {
    // Jumps straight to the next deadline, so the 945 s of pings take no real time.
    const std::uint64_t now = *w.conn->next_timeout();
    w.conn->on_timeout(now);
    while (auto out = w.take(now)) {
      ASSERT_EQ(out->frames, std::vector<Frame>{Frame::Ping{}});
      gaps.push_back((now - last_send) / 1'000'000);
      last_send = now;
      // Without this Ack the ping would stay in flight, and probe timeouts and the idle close
      // would disturb the gaps being measured.
      ASSERT_TRUE(w.send(now + 1000, {ack_of(out->pn, out->pn)}));  // the peer acknowledges
    }
  }
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{15, 30, 60, 120, 240, 240, 240}));
  EXPECT_EQ(w.conn->stats().keepalive_pings, 7u);
  EXPECT_FALSE(w.conn->is_closed());
}

// The owner shortens the interval while it doubts the path, holds it there for a
// while and asks for a ping at once; after the hold the doubling resumes.
TEST(Conn, KeepAliveControlsHoldTheShortIntervalAndPingNow) {
  Wire w;
  // The hold lasts until 5,001,000 us. The loop runs on to 6,000,000 so that pings after the hold
  // are seen as well.
  std::uint64_t now = 1'000;
  w.conn->set_keepalive_interval(300'000);
  w.conn->set_keepalive_hold_until(now + 5'000'000);
  w.conn->ping_now();
  EXPECT_EQ(*w.conn->next_timeout(), 0u) << "a ping is due at the next transmit";
  std::uint64_t last_send = now;
  std::vector<std::uint64_t> gaps;
  auto pump = [&] {
    while (auto out = w.take(now)) {
      ASSERT_EQ(out->frames, std::vector<Frame>{Frame::Ping{}});
      gaps.push_back((now - last_send) / 1'000);
      last_send = now;
      ASSERT_TRUE(w.send(now + 1000, {ack_of(out->pn, out->pn)}));
    }
  };
  pump();
  while (now < 6'000'000) {
    now = *w.conn->next_timeout();
    w.conn->on_timeout(now);
    pump();
  }
  ASSERT_GE(gaps.size(), 3u);
  EXPECT_EQ(gaps[0], 0u);
  // Held at 300 ms until the hold ends, then doubling again.
  for (std::size_t i = 1; i + 2 < gaps.size(); ++i) EXPECT_EQ(gaps[i], 300u) << i;
  EXPECT_GT(w.conn->keepalive_interval(), 300'000u);
}

TEST(Conn, IdleCloseAfterSixHundredSeconds) {
  Wire w;
  w.conn->stream_send(0, Bytes(10, 1));
  // The idle time counts from the last packet received, here at 1 us, which puts the close at
  // 600,000,001. The resends of the unacknowledged data in the loop do not extend it, or a dead
  // peer would keep the connection open.
  ASSERT_TRUE(w.send(1, {Frame::Ping{}}));
  std::uint64_t now = 0;
  while (!w.conn->is_closed()) {
    now = *w.conn->next_timeout();
    w.conn->on_timeout(now);
    // Packets are taken and thrown away, as if the peer had vanished.
    while (w.take(now)) {
    }
  }
  EXPECT_EQ(now, 600'000'001u);
  EXPECT_EQ(w.events(), (std::vector<ConnEvent>{ConnEvent::Closed{CloseReason::Idle, 0}}));
  EXPECT_FALSE(w.conn->next_timeout());
}

TEST(Conn, CloseSendsOnePacketAndThePeerSeesItsCode) {
  ConnPair pair(1, LinkConfig{.delay_us = 10'000});
  std::vector<ConnEvent> b_events;
  pair.on_event([&](ConnPair::Side s, ConnEvent& e, Conn&) {
    if (s == ConnPair::B) b_events.push_back(e);
  });
  pair.a().stream_send(0, Bytes(100, 1));
  ASSERT_TRUE(pair.run_until([&] { return !b_events.empty(); }, 1'000'000));
  b_events.clear();
  pair.a().close(3);
  EXPECT_EQ(pair.a().next_timeout(), 0u);
  // Polling here takes the Close out of the connection before the pair can deliver it, so the test
  // has to put it on the link itself. The second poll shows that it is sent once only.
  auto t = pair.a().poll_transmit(pair.now());
  ASSERT_TRUE(t);
  EXPECT_FALSE(pair.a().poll_transmit(pair.now()));
  EXPECT_FALSE(pair.a().next_timeout());
  pair.link().send(pair.now(), pair.addr(ConnPair::A), pair.addr(ConnPair::B), t->datagram);
  ASSERT_TRUE(pair.run_until([&] { return pair.b().is_closed(); }, 2'000'000));
  EXPECT_EQ(b_events, (std::vector<ConnEvent>{ConnEvent::Closed{CloseReason::Peer, 3}}));
  EXPECT_EQ(pair.b().close_state(), (std::pair{CloseReason::Peer, std::uint64_t{3}}));
  pair.a().on_timeout(pair.now() + 1'000'000'000);
  EXPECT_FALSE(pair.a().poll_transmit(pair.now() + 1'000'000'000));
}

TEST(Conn, ClosedConnectionStillReceivesButSendsOnlyItsClose) {
  Wire w;
  w.conn->stream_send(0, Bytes(10, 1));
  // Closing discards the waiting stream data: the packet holds the Close and nothing else.
  w.conn->close(3);
  auto out = w.take(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frames, std::vector<Frame>{Frame::Close{3}});
  EXPECT_FALSE(w.take(0));
  // Data that arrives after the close still reaches the application. The peer's Close{9} neither
  // replaces the local reason and code nor raises a Closed event, and no Ack is sent for the
  // packet.
  ASSERT_TRUE(w.send(1, {Frame::Stream{0, 0, false, Bytes{5}}, Frame::Close{9}}));
  EXPECT_EQ(w.events(), std::vector<ConnEvent>{ConnEvent::StreamReadable{0}});
  EXPECT_EQ(w.conn->close_state(), (std::pair{CloseReason::Local, std::uint64_t{3}}));
  EXPECT_FALSE(w.take(10'000));
  EXPECT_FALSE(w.conn->next_timeout());
}

TEST(Conn, AckCarriesTheThirtyTwoHighestRanges) {
  Wire w;
  // The peer uses the even numbers 0 to 66. All 34 packets are received, but the Ack has room for
  // 32 ranges and leaves out the lowest two, 0 and 2.
  for (int i = 0; i < 34; ++i) {
    ASSERT_TRUE(w.send(0, {Frame::Ping{}}));
    w.peer_tx->skip_sends_for_testing(1);
  }
  auto out = w.take(0);
  ASSERT_TRUE(out);
  const auto& ack = out->frames.at(0).as<Frame::Ack>();
  ASSERT_EQ(ack.ranges.size(), 32u);
  EXPECT_EQ(ack.ranges.front(), (AckRange{66, 66}));
  EXPECT_EQ(ack.ranges.back(), (AckRange{4, 4}));
}

// ---- paths ----

TEST(Conn, PathMigrationNeedsTheResponseFromTheNewAddress) {
  Wire w;
  w.conn->stream_send(0, Bytes(10, 1));
  auto first = w.take(0);
  ASSERT_TRUE(first);
  // Gives the controller a min RTT and the connection an srtt, so the end of the test can tell
  // what a move resets and what it keeps.
  ASSERT_TRUE(w.send(40'000, {ack_of(first->pn, first->pn)}));
  ASSERT_EQ(w.conn->bbr().min_rtt(), 40'000u);
  const std::uint64_t srtt = w.conn->srtt();

  const ByteArray<8> theirs{1, 2, 3, 4, 5, 6, 7, 8};
  // A packet from a new address moves nothing by itself. The connection sends its own challenge
  // there and answers the peer's, while its path stays kPath until the answer comes back.
  ASSERT_TRUE(w.send(50'000, {Frame::PathChallenge{theirs}}, kNewPath));
  auto probe = w.take(50'000);
  auto answer = w.take(50'000);
  ASSERT_TRUE(probe && answer);
  EXPECT_EQ(probe->path, kNewPath);
  ASSERT_TRUE(probe->frames.at(0).is<Frame::PathChallenge>());
  EXPECT_EQ(answer->path, kNewPath);
  EXPECT_EQ(answer->frames, (std::vector<Frame>{Frame::PathResponse{theirs}}));
  EXPECT_EQ(w.conn->path(), kPath);

  const ByteArray<8> ours = probe->frames[0].as<Frame::PathChallenge>().data;
  ByteArray<8> wrong = ours;
  wrong[0] ^= 1;
  // Both halves must match: the right data from the old address and wrong data from the new one
  // are each ignored. The pending challenge survives these tries, since the same data still
  // completes it below.
  ASSERT_TRUE(w.send(60'000, {Frame::PathResponse{ours}}, kPath));
  ASSERT_TRUE(w.send(60'000, {Frame::PathResponse{wrong}}, kNewPath));
  EXPECT_EQ(w.conn->path(), kPath);
  EXPECT_TRUE(w.events().empty());

  ASSERT_TRUE(w.send(70'000, {Frame::PathResponse{ours}}, kNewPath));
  EXPECT_EQ(w.conn->path(), kNewPath);
  EXPECT_EQ(w.events(), (std::vector<ConnEvent>{ConnEvent::PathValidated{kNewPath}}));
  // The controller's min RTT belonged to the old route, so it is cleared and the window is 39,424
  // again. The srtt is kept, so loss and probe timers still have an estimate to work with.
  EXPECT_EQ(w.conn->bbr().min_rtt(), Bbr::kNone);
  EXPECT_EQ(w.conn->srtt(), srtt);
  EXPECT_EQ(w.conn->cwnd(), 39'424u);
  w.conn->stream_send(0, Bytes(10, 1));
  auto moved = w.take(80'000);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, kNewPath);
}

// Right after a move, packets the peer sent before it moved too still arrive on the
// old path; they must not pull the connection back there. Later ones may.
TEST(Conn, StragglersOnThePathJustLeftStartNoProbe) {
  Wire w;
  ASSERT_TRUE(w.send(10'000, {Frame::Ping{}}, kNewPath));
  std::optional<ByteArray<8>> ours;
  // Finishes one complete move to kNewPath first: the loop fishes the challenge out of whatever
  // packets are due, and the reply below validates the path.
  while (auto out = w.take(10'000)) {
    for (const Frame& f : out->frames) {
      if (f.is<Frame::PathChallenge>()) ours = f.as<Frame::PathChallenge>().data;
    }
  }
  ASSERT_TRUE(ours);
  ASSERT_TRUE(w.send(20'000, {Frame::PathResponse{*ours}}, kNewPath));
  ASSERT_EQ(w.conn->path(), kNewPath);
  // Takes all packets due at this time and counts the challenges addressed to the path just left.
  const auto probes_to_old = [&](std::uint64_t now) {
    std::size_t n = 0;
    while (auto out = w.take(now)) {
      for (const Frame& f : out->frames) n += f.is<Frame::PathChallenge>() && out->path == kPath;
    }
    return n;
  };
  // 10 ms after the move a packet on the old path starts no probe. At 1,100,000, over a second
  // after it, the same kind of packet does, so a peer that really goes back can be followed.
  ASSERT_TRUE(w.send(30'000, {Frame::Ping{}}, kPath));
  EXPECT_EQ(probes_to_old(30'000), 0u);
  EXPECT_EQ(w.conn->path(), kNewPath);
  ASSERT_TRUE(w.send(1'100'000, {Frame::Ping{}}, kPath));
  EXPECT_EQ(probes_to_old(1'100'000), 1u);
}

TEST(Conn, OnlyTheLastChallengeOfAPacketIsAnswered) {
  Wire w;
  // Both challenges sit in one packet, and the later one replaces the earlier. However many a
  // packet holds, it can draw only one response.
  ASSERT_TRUE(w.send(0, {Frame::PathChallenge{{1}}, Frame::PathChallenge{{2}}}));
  auto out = w.take(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frames.front(), (Frame{Frame::PathResponse{{2}}}));
  EXPECT_EQ(out->path, kPath);
}

}  // namespace
}  // namespace wxr

namespace wxr {
namespace {

// ---- two connections over the simulated link ----

struct Transfer {
  std::map<std::uint64_t, Bytes> sent;
  std::map<std::uint64_t, Bytes> received;
  std::vector<std::pair<std::uint64_t, Bytes>> datagrams;
  std::uint64_t empty_reads = 0;

  void attach(ConnPair& pair) {
    // The handler keeps this pointer, so the Transfer must not move or go away while the pair is
    // still running. It reads on each StreamReadable, and datagram data is moved out of the event.
    pair.on_event([this](ConnPair::Side side, ConnEvent& e, Conn& c) {
      if (side != ConnPair::B) return;
      if (auto* r = std::get_if<ConnEvent::StreamReadable>(&e.v)) {
        Bytes got = c.stream_read(r->id);
        if (got.empty()) empty_reads += 1;
        Bytes& into = received[r->id];
        into.insert(into.end(), got.begin(), got.end());
      } else if (auto* d = std::get_if<ConnEvent::Datagram>(&e.v)) {
        datagrams.emplace_back(d->label, std::move(d->data));
      }
    });
  }
  bool complete(ConnPair& pair) const {
    for (const auto& [id, bytes] : sent) {
      auto it = received.find(id);
      // Received bytes alone are not enough: the sender must also have seen them acknowledged,
      // otherwise its buffer still holds data when the test goes on.
      if (it == received.end() || it->second.size() < bytes.size() || pair.a().unacked(id) != 0) {
        return false;
      }
    }
    return true;
  }
};

#ifdef WXR_SANITIZE
constexpr std::size_t kBig = 2 << 20, kSmall = 512 << 10;
#else
constexpr std::size_t kBig = 8 << 20, kSmall = 2 << 20;
#endif

TEST(ConnLink, StreamsAndDatagramsArriveIntactUnderLossAndReordering) {
  for (double loss : {0.0, 0.02, 0.05}) {
    SCOPED_TRACE(loss);
    LinkConfig link{.delay_us = 20'000,
                    .loss = loss,
                    .reorder = 0.05,
                    .reorder_delay_us = 3'000,
                    .duplicate = 0.01,
                    .rate = 12.5,
                    .queue_bytes = 400'000};
    ConnPair pair(42, link);
    Transfer t;
    t.attach(pair);
    t.sent[0] = pattern(kBig, 1);
    t.sent[2] = pattern(kSmall, 2);
    pair.a().stream_send(0, t.sent[0]);
    pair.a().stream_send(2, t.sent[2]);
    for (std::uint64_t label = 1; label <= 50; ++label) {
      // Size and seed both depend on the label, so a datagram delivered under the wrong label or
      // mixed with another fails the comparison below.
      pair.a().send_datagram(label, pattern(100 + label, label));
    }
    ASSERT_TRUE(pair.run_until([&] { return t.complete(pair); }, 120'000'000));
    EXPECT_EQ(t.received[0], t.sent[0]);
    EXPECT_EQ(t.received[2], t.sent[2]);
    EXPECT_EQ(t.empty_reads, 0u);  // every StreamReadable brought new in-order bytes
    EXPECT_EQ(pair.a().unacked(0), 0u);
    EXPECT_EQ(pair.a().unacked(2), 0u);
    for (const auto& [label, data] : t.datagrams) EXPECT_EQ(data, pattern(100 + label, label));
    if (loss == 0) {
      // The link duplicates 1% of its packets, so exactly 50 also shows that a copy is not
      // delivered twice. With random loss the count is left open, and those that arrive must still
      // be intact.
      EXPECT_EQ(t.datagrams.size(), 50u);
    } else {
      EXPECT_GT(pair.a().stats().packets_lost, 0u);
    }
    // Let the last acknowledgements land: nothing stays in flight.
    pair.advance_to(pair.now() + 1'000'000);
    EXPECT_EQ(pair.a().packets_in_flight(), 0u);
    EXPECT_EQ(pair.a().bytes_in_flight(), 0u);
  }
}

// Writes of every size around the send buffer's chunk and packet sizes, some into a
// drained buffer, some while earlier ones are half sent, arrive as one byte stream.
TEST(ConnLink, WritesOfEverySizeArriveInOneOrder) {
  ConnPair pair(5, LinkConfig{.delay_us = 2'000, .rate = 50.0});
  Transfer t;
  t.attach(pair);
  const Bytes all = pattern(3 << 20, 6);
  const std::size_t sizes[] = {1,     7,     1155, 1156,   1157, 65535,  65536,
                               65537, 70000, 13,   300000, 2,    1 << 20};
  std::size_t offset = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      // One pass over the sizes writes 1,618,675 bytes, so the 3 MiB run out in the second pass,
      // whose last write is cut to 956,954. All writes of the third pass are empty and must leave
      // the stream as it is.
      const std::size_t n = std::min(sizes[i], all.size() - offset);
      pair.a().stream_send(0, ByteView(all).subspan(offset, n));
      offset += n;
      t.sent[0] = Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(offset));
      // Every third write waits until all data is acknowledged, so the next one meets a drained
      // buffer. The others go on after 1 ms.
      if (i % 3 == 0) {
        ASSERT_TRUE(pair.run_until([&] { return t.complete(pair); }, 60'000'000));
      } else {
        pair.advance_to(pair.now() + 1'000);  // part of it is sent
      }
    }
  }
  ASSERT_TRUE(pair.run_until([&] { return t.complete(pair); }, 60'000'000));
  EXPECT_EQ(t.received[0], t.sent[0]);
}

// A fast, long link where the first chunk keeps getting lost: the receiver piles up
// more out-of-order segments than it may keep, and the stream must still complete.
TEST(ConnLink, StreamCompletesPastTheSegmentLimit) {
  LinkConfig link{.delay_us = 100'000, .rate = 100.0};
  ConnPair pair(7, link);
  Transfer t;
  t.attach(pair);
#ifdef WXR_SANITIZE
  t.sent[0] = pattern(6'000'000, 3);
#else
  // Both sizes exceed the limit of 4,096 segments at 1,156 bytes a packet: 9,000,000 bytes make
  // about 7,786 segments and 6,000,000 about 5,191.
  t.sent[0] = pattern(9'000'000, 3);
#endif
  // An observer with the receiver's keys spots packets that carry offset 0.
  Session observer = session_pair().second;
  bool first_chunk_blocked = true;
  pair.link().set_drop_filter([&](const testing::Delivery& d) {
    // Only packets from A are looked at, and after the first chunk is let through the filter drops
    // nothing. Each resend of offset 0 travels in a new packet, so the contents have to be opened
    // and not matched by number.
    if (!first_chunk_blocked || d.from != pair.addr(ConnPair::A)) return false;
    auto opened = observer.open(d.data);
    if (!opened) return false;
    auto frames = Frame::parse_all(opened->plaintext);
    for (const Frame& f : *frames) {
      if (f.is<Frame::Stream>() && f.as<Frame::Stream>().offset == 0) return true;
    }
    return false;
  });
  pair.a().stream_send(0, t.sent[0]);
  // Waits until B has really refused a packet before offset 0 may pass; otherwise the transfer
  // could finish without reaching the limit.
  ASSERT_TRUE(pair.run_until([&] { return pair.b().stats().packets_refused > 0; }, 60'000'000));
  first_chunk_blocked = false;
  ASSERT_TRUE(pair.run_until([&] { return t.complete(pair); }, 120'000'000));
  EXPECT_EQ(t.received[0], t.sent[0]);
  EXPECT_GT(pair.b().stats().packets_refused, 0u);
}

TEST(ConnLink, PeerMovesToANewAddress) {
  ConnPair pair(9, LinkConfig{.delay_us = 5'000, .rate = 12.5});
  const Bytes data = pattern(1 << 20, 4);
  Bytes received;
  std::vector<ConnEvent> a_events;
  pair.on_event([&](ConnPair::Side side, ConnEvent& e, Conn& c) {
    if (side == ConnPair::A) {
      a_events.push_back(e);
    } else if (auto* r = std::get_if<ConnEvent::StreamReadable>(&e.v)) {
      Bytes got = c.stream_read(r->id);
      received.insert(received.end(), got.begin(), got.end());
    }
  });
  pair.a().stream_send(0, data);
  ASSERT_TRUE(pair.run_until([&] { return received.size() > 200'000; }, 10'000'000));
  // B's NAT rebinds: its packets now come from a new address and packets to the old
  // one vanish. A validates the new address before it moves there.
  const SocketAddr moved = test_addr(9, 7000);
  pair.rebind(ConnPair::B, moved);
  ASSERT_TRUE(pair.run_until([&] { return received.size() == data.size(); }, 30'000'000));
  EXPECT_EQ(received, data);
  // Exactly one event: A validates the new address once, and the move raises nothing else on its
  // side.
  EXPECT_EQ(a_events, (std::vector<ConnEvent>{ConnEvent::PathValidated{Path::direct(moved)}}));
  EXPECT_EQ(pair.a().path(), Path::direct(moved));
}

// Each side's pings are acknowledged, so neither reaches the idle timeout: pings at
// about 15, 45, 105, 225, 465, 705 and 945 s.
TEST(ConnLink, IdleConnectionsStayOpenOnKeepAlives) {
  ConnPair pair(3, LinkConfig{.delay_us = 10'000});
  // The eighth ping would be due at about 1,185 s, so 1,000 s covers seven. The longest silence is
  // about 240 s, well inside the 600 s idle limit.
  pair.advance_to(1'000'000'000);
  for (Conn* c : {&pair.a(), &pair.b()}) {
    EXPECT_FALSE(c->is_closed());
    EXPECT_EQ(c->keepalive_interval(), 240'000'000u);
    EXPECT_EQ(c->stats().keepalive_pings, 7u);
    EXPECT_EQ(c->packets_in_flight(), 0u);
  }
}

}  // namespace
}  // namespace wxr
