// The meeting transport between two connected engines: which channel a message
// takes, what the peer reports, and the unacknowledged bytes of stream 6.
#include <gtest/gtest.h>

#include "client/tests/views_fixture.h"
#include "messaging/framing.h"

namespace wxr::client::test {
namespace {

// Two simulated clients, A and B, are connected and A sends meeting data, while the events at B
// show what arrived and by which route. A table walks through payload sizes around the datagram
// limit, and two further tests watch the count of unacknowledged stream bytes, once for a single
// message and once with the stream buffer full. Work on A runs inside jobs given to the simulated
// network, so arrivals can be read only after that network has run.
constexpr std::uint64_t kStreamMeet = 6;

Bytes filled(std::size_t n) { return Bytes(n, 0x5a); }

TEST(ClientMeet, EachMessageTakesItsChannel) {
  struct Case {
    const char* name;
    std::size_t len;
    bool reliable;
    bool media;
    bool sent;           // the call's answer
    // Differs from the request in one case: an unreliable message of 1175 bytes no longer fits a
    // datagram, goes over the stream and is reported as reliable.
    bool peer_reliable;  // the Meet event's flag at the peer
    bool proxy = false;  // a media-proxy datagram (channel 7) rather than meeting media
  };
  const Case cases[] = {
      {"unreliable fits a datagram", 1174, false, false, true, false},
      {"unreliable one byte over goes framed", 1175, false, false, true, true},
      {"reliable short", 3, true, false, true, true},
      {"reliable empty", 0, true, false, true, true},
      {"reliable long", 5000, true, false, true, true},
      {"media fits", 1174, false, true, true, false},
      {"media one byte over", 1175, false, true, false, false},
      {"proxy fits", 1174, false, true, true, false, true},
      {"proxy one byte over", 1175, false, true, false, false, true},
  };
  Pair p(31);
  p.connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The events pile up over the cases on one pair, so each case compares against the counts
    // taken before its send.
    const std::size_t meets = events_of<ClientEvent::Meet>(p.net, p.b).size();
    const std::size_t media = events_of<ClientEvent::MeetMedia>(p.net, p.b).size();
    const std::size_t proxied = events_of<ClientEvent::Datagram>(p.net, p.b).size();
    bool sent = false;
    p.job(p.a, [&](Client& cl, std::uint64_t) {
      sent = c.proxy   ? cl.media_send(p.idb, filled(c.len))
             : c.media ? cl.meet_media_send(p.idb, filled(c.len))
                       : cl.meet_send(p.idb, filled(c.len), c.reliable);
    });
    EXPECT_EQ(sent, c.sent);
    const auto got_meets = events_of<ClientEvent::Meet>(p.net, p.b);
    const auto got_media = events_of<ClientEvent::MeetMedia>(p.net, p.b);
    const auto got_proxied = events_of<ClientEvent::Datagram>(p.net, p.b);
    if (c.proxy) {
      EXPECT_EQ(got_media.size(), media);
      ASSERT_EQ(got_proxied.size(), proxied + (c.sent ? 1 : 0));
      if (c.sent) EXPECT_EQ(got_proxied.back().bytes, filled(c.len));
      continue;
    }
    EXPECT_EQ(got_proxied.size(), proxied);
    if (c.media) {
      EXPECT_EQ(got_meets.size(), meets);
      ASSERT_EQ(got_media.size(), media + (c.sent ? 1 : 0));
      if (c.sent) EXPECT_EQ(got_media.back().data, filled(c.len));
      continue;
    }
    EXPECT_EQ(got_media.size(), media);
    ASSERT_EQ(got_meets.size(), meets + 1);
    EXPECT_EQ(got_meets.back().peer, p.ida);
    EXPECT_EQ(got_meets.back().data, filled(c.len));
    EXPECT_EQ(got_meets.back().reliable, c.peer_reliable);
  }
}

TEST(ClientMeet, UnackedRisesByTheFrameAndFallsWhenAcknowledged) {
  Pair p(32);
  Client& a = p.ca();
  // No connection yet: nothing is queued anywhere.
  EXPECT_FALSE(a.meet_unacked(p.idb));
  EXPECT_FALSE(a.meet_send(p.idb, filled(10), true));
  EXPECT_FALSE(a.meet_send(p.idb, filled(10), false));
  EXPECT_FALSE(a.meet_media_send(p.idb, filled(10)));
  EXPECT_FALSE(a.media_send(p.idb, filled(10)));
  p.connect();
  // Zero here differs from the missing value before the connection: no connection gives an empty
  // optional, an idle one gives 0.
  EXPECT_EQ(p.ca().meet_unacked(p.idb), 0u);
  std::optional<std::uint64_t> after;
  // Reads the count in the same job as the send, before the network can carry an acknowledgement.
  // A failed ASSERT leaves only the lambda; then after stays empty and the later comparison fails.
  p.net.post(p.a, [&](Client& c, std::uint64_t) {
    ASSERT_TRUE(c.meet_send(p.idb, filled(3000), true));
    after = c.meet_unacked(p.idb);
  });
  p.net.run_for(2 * kSec);
  EXPECT_EQ(after, Framer::frame(filled(3000))->size());
  EXPECT_EQ(p.ca().meet_unacked(p.idb), 0u);
}

TEST(ClientMeet, LongLossyMessagesGiveWayToAFullStream) {
  ClientConfig config = ClientConfig::defaults();
  // Less than the first message, which an empty stream still accepts whole: 5000 bytes against
  // 4096, so the stream is over its limit at once.
  config.stream_buffer_max = 4096;
  Pair p(33, config);
  p.connect();
  p.net.post(p.a, [&](Client& c, std::uint64_t) {
    ASSERT_TRUE(c.meet_send(p.idb, filled(5000), true));
    const std::uint64_t full = c.meet_unacked(p.idb).value_or(0);
    ASSERT_GE(full, 4096u);
    // Dropped, and still reported as handed over.
    EXPECT_TRUE(c.meet_send(p.idb, filled(2000), false));
    EXPECT_EQ(c.meet_unacked(p.idb), full);
    // Too long to frame at all: refused, nothing queued.
    EXPECT_FALSE(c.meet_send(p.idb, filled(Framer::kMaxFrame + 1), true));
    EXPECT_EQ(c.meet_unacked(p.idb), full);
    EXPECT_EQ(c.conn_for(p.idb)->conn.unacked(kStreamMeet), full);
  });
  p.net.run_for(2 * kSec);
  const auto meets = events_of<ClientEvent::Meet>(p.net, p.b);
  // A single event shows that the 2000-byte message was dropped for good, not held until the
  // stream drained.
  ASSERT_EQ(meets.size(), 1u);
  EXPECT_EQ(meets[0].data.size(), 5000u);
}

}  // namespace
}  // namespace wxr::client::test
