// Two client engines in SimNet that share a contact secret: connecting, the ratchet
// session, one-to-one messages with receipts, restarts and failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "messaging/log.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);
// Times in this file are in microseconds, so 15 * kSec is 15,000,000 and run_for(1000) moves the
// simulated clock by one millisecond.
constexpr std::uint64_t kSec = 1'000'000;

// Gives the value befriend stores under k::kPeerAddrs: a leading byte 1, then one encoded address.
// The leading byte belongs to the stored value and must stay in front of the address.
Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

// A and B know each other as contacts ("contact/" and an announced address) from
// their stores, as after an earlier session.
struct Pair {
  SimNet net;
  // Indexes handed out by add_client, used for net.client, net.store and net.post. ca() and cb()
  // look the client up on every call, so no reference is held across net.restart.
  std::size_t a, b;
  Id32 ida, idb;

  // The ids have to be read before the stores are filled, because each record is keyed by the
  // other side's id. bound_a and bound_b choose which store also gets a contact version record.
  explicit Pair(std::uint64_t seed, bool bound_a = false, bool bound_b = false) : net(seed) {
    a = net.add_client(kA);
    b = net.add_client(kB);
    ida = net.client(a).id();
    idb = net.client(b).id();
    // DifferingChecksConvergeAndOldPskLeavesTheIndex spells out the same bytes to derive the old
    // psk id and the old check, so the two places must change together.
    const ByteArray<32> secret{0x42, 0x17};
    befriend(a, idb, kB, secret, bound_a);
    befriend(b, ida, kA, secret, bound_b);
    // The records were put into the stores while the clients were already running. The restart
    // makes each client open again on its filled store and find its contact there.
    net.restart(a);
    net.restart(b);
  }

  // A failed ASSERT_TRUE returns from this helper and not from the calling test: the failure is
  // recorded, but the constructor goes on.
  void befriend(std::size_t i, const Id32& peer, const SocketAddr& at, const ByteArray<32>& s,
                bool session_bound) {
    Store& st = *net.store(i);
    ASSERT_TRUE(st.put(k::key(k::kContact, peer), s));
    ASSERT_TRUE(st.put(k::key(k::kPeerAddrs, peer), addr_record(at)));
    // Without the flag no version key is written at all, which is why a test can take the key's
    // presence after connecting as a sign that the session bound the contact.
    if (session_bound) {
      const std::uint8_t two[] = {2};
      ASSERT_TRUE(st.put(k::key(k::kContactVersion, peer), two));
    }
  }

  [[nodiscard]] Client& ca() { return net.client(a); }
  [[nodiscard]] Client& cb() { return net.client(b); }
  [[nodiscard]] ConvId conv() const { return direct_conv(ida, idb); }
  // True when each side has some connection indexed for the other. It does not show that both mean
  // the same connection; the prekey test compares exporters for that.
  [[nodiscard]] bool connected() {
    return ca().tables().connection_index.contains(idb) &&
           cb().tables().connection_index.contains(ida);
  }

  // Sends from A through a posted job; the message id.
  MessageId send(std::string_view text) {
    // The job fills mid by reference when the network runs, so mid must outlive run_for. text is a
    // view, and its characters must stay alive until then as well. A refused send is recorded as a
    // failure and gives back an all-zero id.
    std::optional<MessageId> mid;
    net.post(a, [&, text](Client& c, std::uint64_t now) {
      mid = c.send_message(now, conv(), as_bytes(text));
    });
    // Nothing may read mid before this: post hands over the job, and running the network for a
    // second carries it out and gives the message time to travel.
    net.run_for(kSec);
    EXPECT_TRUE(mid);
    return mid.value_or(MessageId{});
  }
};

TEST(ClientSession, DialingConnectsAndSetsUpOneRatchetSession) {
  // The same seed runs once with neither contact marked as session-bound and once with both
  // marked. Either start has to end in the same state.
  for (const bool session_bound : {false, true}) {
    SCOPED_TRACE(session_bound);
    Pair p(7, session_bound, session_bound);
    p.net.run_for(15 * kSec);
    ASSERT_TRUE(p.connected());
    for (const std::size_t i : {p.a, p.b}) {
      // Crossing dials may raise more than one Connected, so the test asks for at least one and
      // looks at the last.
      const auto conns = events_of<ClientEvent::Connected>(p.net, i);
      ASSERT_FALSE(conns.empty());
      EXPECT_FALSE(conns.back().relayed);
    }
    // Both dialled at once: one connection survives, the same on both sides.
    EXPECT_EQ(p.ca().node().conn_count(), 1u);
    EXPECT_EQ(p.cb().node().conn_count(), 1u);
    // Each connection id is looked up in its own client's tables and used only there; the two
    // numbers are not compared with each other.
    const std::uint64_t xa = p.ca().tables().connection_index.at(p.idb);
    const std::uint64_t xb = p.cb().tables().connection_index.at(p.ida);
    const bool a_smaller = p.ida < p.idb;
    // The connection that survives is the one dialled by the smaller identity. If A's id is the
    // smaller, A must be marked as initiator and B must not, and the other way round.
    EXPECT_EQ(p.ca().tables().conn_initiator.at(xa), a_smaller);
    EXPECT_EQ(p.cb().tables().conn_initiator.at(xb), !a_smaller);
    // Both now hold the same session-bound secret and one live ratchet session.
    EXPECT_EQ(contact_check(p.ca().tables().contacts.at(p.idb).secret),
              contact_check(p.cb().tables().contacts.at(p.ida).secret));
    EXPECT_TRUE(p.net.store(p.a)->get(k::key(k::kContactVersion, p.idb)));
    const auto sid = p.ca().ratchets().sid(p.idb);
    // A default Sid stands for no session. Without this check the next line would also pass when
    // neither side had one.
    EXPECT_NE(sid, ratchet::Sid{});
    EXPECT_EQ(sid, p.cb().ratchets().sid(p.ida));
    // The losing connection closed without a Disconnected on either side.
    for (const std::size_t i : {p.a, p.b}) {
      EXPECT_TRUE(events_of<ClientEvent::Disconnected>(p.net, i).empty());
    }
  }
}

TEST(ClientSession, MessageDeliveredWithOneStatusAndDuplicatesAcknowledged) {
  Pair p(11);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  // Taken before the send, so the later comparison shows that this message changed the stored
  // ratchet record and not the session setup.
  const auto ratchet_before = p.net.store(p.a)->get(ratchet::ratchet_key(p.idb));
  const MessageId mid = p.send("hello B");

  const auto msgs = events_of<ClientEvent::Message>(p.net, p.b);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].from, p.ida);
  EXPECT_EQ(msgs[0].id, mid);
  EXPECT_EQ(msgs[0].body, test::bytes_of("hello B"));
  EXPECT_TRUE(p.net.store(p.b)->get(log_key(p.conv(), p.ida, mid)));
  // The chat went out sealed: the ratchet session advanced and was stored.
  EXPECT_NE(p.net.store(p.a)->get(ratchet::ratchet_key(p.idb)), ratchet_before);
  auto statuses = events_of<ClientEvent::Status>(p.net, p.a);
  ASSERT_EQ(statuses.size(), 1u);  // the move to sent raises none
  EXPECT_EQ(statuses[0].state, 2);
  EXPECT_EQ(statuses[0].to, p.idb);
  EXPECT_EQ(p.ca().message_state(mid), 2);

  // The same chat a second time (say from a mailbox): acknowledged, not logged again.
  const auto entries = p.cb().entries(p.conv());
  ASSERT_EQ(entries.size(), 1u);
  const Entry e = entries.front();
  // Rebuilt from B's own log entry, so id, counter, time and body match the first delivery and B
  // has to recognise the chat as one it already holds.
  const Envelope again{envelope::Chat{p.conv(), mid, e.counter, e.time_ms, {p.ida, p.idb}, e.body}};
  // The envelope goes straight into B's dispatcher as if it came from A, with no connection or
  // ratchet in between.
  p.net.post(p.b, [&](Client& c, std::uint64_t now) { c.on_envelope(now, p.ida, again); });
  p.net.run_for(kSec);
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, p.b).size(), 1u);
  EXPECT_EQ(p.cb().tables().logs.at(p.conv()).size(), 1u);
  // The second acknowledgement reaches a message already in state 2, so A's count of Status events
  // stays at one.
  EXPECT_EQ(events_of<ClientEvent::Status>(p.net, p.a).size(), 1u);
  // A receipt id depends on its label and the message id: equal inputs repeat it, while another
  // label for the same message gives another id.
  EXPECT_EQ(receipt_id("dlv", mid), receipt_id("dlv", mid));
  EXPECT_NE(receipt_id("dlv", mid), receipt_id("own-send", mid));
}

TEST(ClientSession, RestartReconnectsAndDeliversWhatWasQueued) {
  Pair p(13);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  const MessageId first = p.send("before");
  const auto sid = p.cb().ratchets().sid(p.ida);

  // B goes away; A queues a message for it.
  p.net.cut(kA, kB);
  p.net.run_for(5 * kSec);
  const MessageId queued = p.send("while away");
  // The count of one is the message sent before the cut. It shows that the new one is really
  // waiting at A and has not slipped through.
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, p.b).size(), 1u);
  // B restarts while the path is still cut, so it must come back from its store alone. Only then
  // does the next call, with false, open the path again.
  p.net.restart(p.b);
  p.net.cut(kA, kB, false);
  p.net.run_for(30 * kSec);

  ASSERT_TRUE(p.connected());
  const auto msgs = events_of<ClientEvent::Message>(p.net, p.b);
  // Events raised before the restart still count here: index 0 is the message sent before the cut
  // and index 1 the queued one.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].id, queued);
  EXPECT_EQ(p.ca().message_state(queued), 2);
  EXPECT_EQ(p.cb().tables().logs.at(p.conv()).size(), 2u);
  EXPECT_TRUE(p.cb().tables().contacts.contains(p.ida));
  // The same session id after the restart means B resumed the stored ratchet session and no new
  // one was set up.
  EXPECT_EQ(p.cb().ratchets().sid(p.ida), sid);
  EXPECT_TRUE(p.net.store(p.b)->get(log_key(p.conv(), p.ida, first)));
}

TEST(ClientSession, UnacknowledgedMessageFailsAtTheFiftyFirstVisit) {
  Pair p(17);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  // B blocks A after the session is up: A's messages are dropped unacknowledged.
  const std::uint8_t one[] = {1};
  // Written into the store of a running client with no restart after it, so the block has to take
  // effect from the stored record.
  ASSERT_TRUE(p.net.store(p.b)->put(k::key(k::kBlocked, p.ida), one));
  const MessageId mid = p.send("never acknowledged");
  // Four simulated hours, 14,400 seconds, have to cover the whole retry schedule up to the visit
  // that gives up. A longer schedule needs a longer run here.
  p.net.run_for(4 * 3600 * kSec);
  const auto statuses = events_of<ClientEvent::Status>(p.net, p.a);
  // The single event is the final failure with state 9; the resends before it raise no Status of
  // their own.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, 9);
  EXPECT_EQ(p.ca().message_state(mid), 9);
  // Given up: the item and its record are gone, its state stays.
  EXPECT_EQ(p.ca().outbox().find(mid, p.idb), nullptr);
  EXPECT_FALSE(p.net.store(p.a)->get(OutItem::key(mid, p.idb)));
}

TEST(ClientSession, MessageToABlockedContactIsRefused) {
  Pair p(19);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.a)->put(k::key(k::kBlocked, p.idb), one));
  // Starts out holding a value, so the later EXPECT_FALSE passes only if the job really ran and
  // send_message returned nothing.
  std::optional<MessageId> mid = MessageId{};
  p.net.post(p.a, [&](Client& c, std::uint64_t now) {
    mid = c.send_message(now, p.conv(), as_bytes(std::string_view("no")));
  });
  p.net.run_for(kSec);
  EXPECT_FALSE(mid);
  EXPECT_EQ(p.ca().outbox().size(), 0u);
  // at() requires the conversation's log to exist. The refusal must leave it empty, just as it
  // leaves the outbox empty.
  EXPECT_EQ(p.ca().tables().logs.at(p.conv()).size(), 0u);
}

// Two dials crossing can bring the asker's first prekey request to the answerer after
// it moved to the surviving connection, so it answers both requests under one ratchet
// secret. Asking twice on one connection gives the same two answers. The asker starts
// from the first prekey and ignores the second (same session id); the answerer must
// still hold the first, or nothing sealed ever opens between them.
TEST(ClientSession, PrekeyRequestAskedTwiceLeavesOneSessionOnBothSides) {
  Pair p(7);
  // The side with the larger id is the one that asks, since the smaller identity answers prekey
  // requests. The roles follow the generated ids and are not fixed to A or B.
  const bool a_asks = p.idb < p.ida;
  const std::size_t asker = a_asks ? p.a : p.b;
  const std::size_t answerer = a_asks ? p.b : p.a;
  const Id32 asker_id = a_asks ? p.ida : p.idb;
  const Id32 answerer_id = a_asks ? p.idb : p.ida;
  // Until both sides hold the same connection (the exporters match).
  const auto exporter = [&](std::size_t i, const Id32& peer) -> std::optional<Id32> {
    const Tables& t = p.net.client(i).tables();
    const auto x = t.connection_index.find(peer);
    if (x == t.connection_index.end()) return std::nullopt;
    Id32 e{};
    std::copy_n(t.conn_states.at(x->second).exporter.data(), 32, e.begin());
    return e;
  };
  // Up to 15,000 steps of 1 ms, 15 seconds in all. The steps are small so that the loop stops
  // between the agreement on a connection and the arrival of the first prekey. The asker's value
  // is tested for presence first, because two empty results would compare equal.
  for (int i = 0; i < 15'000 && (!exporter(asker, answerer_id) ||
                                 exporter(asker, answerer_id) != exporter(answerer, asker_id));
       ++i) {
    p.net.run_for(1000);
  }
  // The first request on this connection is on its way; no prekey has come back yet.
  ASSERT_EQ(p.net.client(asker).ratchets().sid(answerer_id), ratchet::Sid{});
  p.net.post(asker, [&](Client& c, std::uint64_t) {
    ASSERT_TRUE(c.send_envelope(answerer_id, Envelope{envelope::PrekeyRequest{}}));
  });
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  const ratchet::Sid sid = p.net.client(asker).ratchets().sid(answerer_id);
  EXPECT_NE(sid, ratchet::Sid{});
  EXPECT_EQ(p.net.client(answerer).ratchets().sid(asker_id), sid);

  // Sealed traffic opens both ways: a message from the asker and its receipt.
  std::optional<MessageId> mid;
  p.net.post(asker, [&](Client& c, std::uint64_t now) {
    mid = c.send_message(now, p.conv(), as_bytes(std::string_view("sealed")));
  });
  p.net.run_for(5 * kSec);
  ASSERT_TRUE(mid);
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, answerer).size(), 1u);
  EXPECT_EQ(p.net.client(asker).message_state(*mid), 2);
}

}  // namespace
}  // namespace wxr::client::test

// ---- Node events on a live connection ----

namespace wxr::client::test {
namespace {

// Writes the length as four bytes, highest first: 1,048,577 is 0x00100001 and becomes 00 10 00 01.
Bytes frame_header(std::uint32_t len) {
  return Bytes{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// The length counts the body alone and not its own four bytes, so a body of 04 04 goes out as 00
// 00 00 02 04 04.
Bytes framed(ByteView body) {
  Bytes out = frame_header(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Dereferences the result of conn_for, so a connection to peer must exist. Live waits for one
// before a test gets here.
Conn& conn_to(Client& c, const Id32& peer) { return c.conn_for(peer)->conn; }

struct Live : Pair {
  explicit Live(std::uint64_t seed) : Pair(seed) {
    net.run_for(15 * kSec);
    // EXPECT and not ASSERT, because ASSERT returns from the function it stands in and cannot be
    // used in a constructor.
    EXPECT_TRUE(connected());
  }
  // Runs f on A's connection to B, then lets the network carry it.
  void from_a(const std::function<void(Conn&)>& f) {
    // f is copied into the job, which runs later inside run_for.
    net.post(a, [&, f](Client& c, std::uint64_t) { f(conn_to(c, idb)); });
    net.run_for(2 * kSec);
  }
};

TEST(ClientSessionEvents, FrameLengthBound) {
  {
    Live p(23);
    p.from_a([&](Conn& c) {
      Bytes big = frame_header(1'048'576);
      // Four header bytes plus 1,048,576 filler bytes, 1,048,580 in total: a complete frame whose
      // body is exactly at the limit.
      big.resize(big.size() + 1'048'576, 0xee);  // not an envelope: dropped
      c.stream_send(0, big);
    });
    // A body of this size needs time to cross the network, so the check that the connection
    // survived comes well after the frame was sent.
    p.net.run_for(30 * kSec);
    EXPECT_TRUE(p.connected());
    EXPECT_TRUE(events_of<ClientEvent::Disconnected>(p.net, p.b).empty());
  }
  {
    Live p(29);
    // Saved before the bad frame goes out, because closing the connection takes away the tables'
    // way from peer to connection.
    const std::uint64_t conn = p.cb().tables().connection_index.at(p.ida);
    // Only the header is sent. The length one above the limit is enough for B to close the
    // connection; it does not wait for a body.
    p.from_a([&](Conn& c) { c.stream_send(0, frame_header(1'048'577)); });
    EXPECT_EQ(p.cb().node().conn_ref(conn), nullptr);
    EXPECT_FALSE(p.cb().tables().conn_states.contains(conn));
    EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.b).size(), 1u);
    // The peer hears the close with code 1.
    EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.a).size(), 1u);
  }
}

TEST(ClientSessionEvents, DatagramsAndMeetingStreams) {
  Live p(31);
  const ConvId conv = p.conv();
  // Builds the first conv_len bytes of the conversation id followed by tail. One tail byte gives
  // 17 bytes, the length that raises a Typing event; the 16 and 18 byte forms below raise none.
  const auto typing = [&](ByteView tail, std::size_t conv_len = 16) {
    Bytes d(conv.begin(), conv.begin() + static_cast<std::ptrdiff_t>(conv_len));
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  const std::uint8_t on7[] = {7};
  const std::uint8_t off[] = {0};
  const std::uint8_t two[] = {1, 1};
  // Ten sends of mixed kinds in one job, so the exact event counts below also show what was
  // dropped: of the four typing datagrams two are reported, and channel 7 passes its bytes through
  // unchanged. The stream data needs a length in front, while a datagram carries its own end.
  p.from_a([&](Conn& c) {
    c.send_datagram(8, typing(on7));
    c.send_datagram(8, typing(off));
    c.send_datagram(8, typing({}, 16));  // 16 bytes
    c.send_datagram(8, typing(two));     // 18 bytes
    c.send_datagram(7, Bytes{0xde, 0xad});
    c.send_datagram(11, Bytes{1});
    c.send_datagram(9, Bytes{2});
    c.send_datagram(10, Bytes{3});
    c.stream_send(6, framed(Bytes{4, 4}));
  });
  const auto t = events_of<ClientEvent::Typing>(p.net, p.b);
  ASSERT_EQ(t.size(), 2u);
  // The sent byte 7 is reported as state 2 and not as 7, so the receiver maps the value before it
  // raises the event.
  EXPECT_TRUE(t[0].on);
  EXPECT_EQ(t[0].state, 2);
  EXPECT_FALSE(t[1].on);
  EXPECT_EQ(t[1].state, 0);
  const auto dg = events_of<ClientEvent::Datagram>(p.net, p.b);
  ASSERT_EQ(dg.size(), 1u);
  EXPECT_EQ(dg[0].bytes, (Bytes{0xde, 0xad}));
  const auto meet = events_of<ClientEvent::Meet>(p.net, p.b);
  ASSERT_EQ(meet.size(), 2u);
  std::vector<std::pair<Bytes, bool>> got;
  for (const auto& m : meet) got.emplace_back(m.data, m.reliable);
  // Looked up by content and not by position, since a datagram and stream data have no fixed order
  // of arrival between them.
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair{Bytes{2}, false}), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair{Bytes{4, 4}, true}), got.end());
  EXPECT_EQ(events_of<ClientEvent::MeetMedia>(p.net, p.b).size(), 1u);

  // A pending contact request's typing is dropped.
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.b)->put(k::key(k::kRequest, p.ida), one));
  p.from_a([&](Conn& c) { c.send_datagram(8, typing(on7)); });
  // Still the two events from before: the list keeps growing over the test, so an unchanged count
  // means nothing new was reported.
  EXPECT_EQ(events_of<ClientEvent::Typing>(p.net, p.b).size(), 2u);
}

TEST(ClientSessionEvents, OnlyFourAttestationsOfABatchAreExamined) {
  Live p(37);
  // The hash as B computes it for A, so all five attestations are correct and the fifth can be
  // left out only because of the limit.
  const ByteArray<32> h = p.cb().verify_hash(p.ida);
  Bytes batch;
  for (int i = 0; i < 5; ++i) {
    Bytes f{0x02};
    f.insert(f.end(), h.begin(), h.end());
    const Bytes one = framed(f);
    batch.insert(batch.end(), one.begin(), one.end());
  }
  // Sent in one call so that they arrive as a batch: each body is 33 bytes and 37 with its header,
  // 185 bytes for the five.
  p.from_a([&](Conn& c) { c.stream_send(12, batch); });
  EXPECT_EQ(events_of<ClientEvent::VerifyAttested>(p.net, p.b).size(), 4u);
  EXPECT_TRUE(p.net.store(p.b)->get(k::key(k::kVerifyAttest, p.ida)));
}

// ---- The dispatcher ----

TEST(ClientSessionDispatch, RefusedSendersAndForeignConversations) {
  Live p(41);
  // Every call uses its own n as message id and body, so a chat cannot be dropped as a duplicate
  // of an earlier one.
  const auto chat = [&](const ConvId& conv, std::uint8_t n) {
    return Envelope{envelope::Chat{conv, MessageId{n}, 1, 1, {p.ida, p.idb}, Bytes{n}}};
  };
  const auto deliver = [&](const Envelope& e) {
    p.net.post(p.b, [&, e](Client& c, std::uint64_t now) { c.on_envelope(now, p.ida, e); });
    p.net.run_for(kSec);
  };
  // Not the direct conversation and no two-member log of the pair: dropped, no log.
  deliver(chat(ConvId{9}, 1));
  EXPECT_FALSE(p.cb().tables().logs.contains(ConvId{9}));
  EXPECT_TRUE(events_of<ClientEvent::Message>(p.net, p.b).empty());
  // Blocked sender: no log entry, no event, no receipt.
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.b)->put(k::key(k::kBlocked, p.ida), one));
  deliver(chat(p.conv(), 2));
  EXPECT_EQ(p.cb().tables().logs.at(p.conv()).size(), 0u);
  EXPECT_TRUE(events_of<ClientEvent::Message>(p.net, p.b).empty());
  // With the block removed, the same kind of chat on the same path is delivered, which shows that
  // the block was what stopped the one before.
  ASSERT_TRUE(p.net.store(p.b)->del(k::key(k::kBlocked, p.ida)));
  deliver(chat(p.conv(), 3));
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, p.b).size(), 1u);
}

TEST(ClientSessionDispatch, PushTokensAndPrekeyDirection) {
  Live p(43);
  const auto deliver = [&](std::size_t to, const Id32& from, const Envelope& e) {
    p.net.post(to, [&, from, e](Client& c, std::uint64_t now) { c.on_envelope(now, from, e); });
    p.net.run_for(kSec);
  };
  const std::string tkey = k::key(k::kPeerToken, p.ida);
  deliver(p.b, p.ida, Envelope{envelope::PushToken{Bytes{1, 2}}});
  EXPECT_EQ(p.net.store(p.b)->get(tkey), (Bytes{1, 2}));
  // An empty token removes the stored record; it is not kept as an empty value.
  deliver(p.b, p.ida, Envelope{envelope::PushToken{}});
  EXPECT_FALSE(p.net.store(p.b)->get(tkey));
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.b)->put(k::key(k::kRequest, p.ida), one));
  // While the sender is still a pending contact request, its token is ignored and the key stays
  // absent.
  deliver(p.b, p.ida, Envelope{envelope::PushToken{Bytes{3}}});
  EXPECT_FALSE(p.net.store(p.b)->get(tkey));
  // Removes the request marker so that it cannot influence the prekey checks that follow.
  ASSERT_TRUE(p.net.store(p.b)->del(k::key(k::kRequest, p.ida)));

  // Only the smaller identity answers a prekey request with a fresh prekey.
  const bool a_small = p.ida < p.idb;
  const std::size_t small = a_small ? p.a : p.b;
  const std::size_t large = a_small ? p.b : p.a;
  const Id32 small_id = a_small ? p.ida : p.idb;
  const Id32 large_id = a_small ? p.idb : p.ida;
  const Envelope ask{envelope::PrekeyRequest{}};
  // Connecting may already have left a prekey here, so the test keeps the old record and later
  // asks for a different one, not merely for a record.
  const auto pk_small = p.net.store(small)->get(ratchet::prekey_key(large_id));
  deliver(large, small_id, ask);
  // The larger identity must not answer, and the sign of that is that it stored no prekey for the
  // asker.
  EXPECT_FALSE(p.net.store(large)->get(ratchet::prekey_key(small_id)));
  deliver(small, large_id, ask);
  EXPECT_NE(p.net.store(small)->get(ratchet::prekey_key(large_id)), pk_small);
}

TEST(ClientSessionDispatch, FileOfferIsAcknowledgedAndReported) {
  Live p(47);
  files::Manifest m;
  m.size = 10;
  const Envelope offer{envelope::FileOffer{p.conv(), MessageId{5}, std::move(m), "notes.txt"}};
  p.net.post(p.b, [&](Client& c, std::uint64_t now) { c.on_envelope(now, p.ida, offer); });
  p.net.run_for(kSec);
  std::vector<const ClientEvent::FileOffered*> f;
  for (const ClientEvent& e : p.net.client_events(p.b)) {
    if (const auto* o = std::get_if<ClientEvent::FileOffered>(&e.v)) f.push_back(o);
  }
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]->name, "notes.txt");
  EXPECT_EQ(f[0]->from, p.ida);
}

// ---- Contact checks and dialing ----

TEST(ClientSessionContacts, DifferingChecksConvergeAndOldPskLeavesTheIndex) {
  // Both stores hold the same secret but only B's carries the version record, so the two sides
  // start out with different views of the contact.
  Pair p(53, /*bound_a=*/false, /*bound_b=*/true);
  const ByteArray<32> old{0x42, 0x17};
  const Id16 old_psk = contact_key<16>(Secret<32>(old), "psk-id").array();
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  const Id16 ca = contact_check(p.ca().tables().contacts.at(p.idb).secret);
  EXPECT_EQ(ca, contact_check(p.cb().tables().contacts.at(p.ida).secret));
  // Agreement alone would also hold if both had stayed with the old secret; this shows that they
  // moved to a new one.
  EXPECT_NE(ca, contact_check(Secret<32>(old)));
  EXPECT_FALSE(p.ca().tables().psk_index.contains(old_psk));
  EXPECT_FALSE(p.cb().tables().psk_index.contains(old_psk));
  EXPECT_TRUE(p.net.store(p.a)->get(k::key(k::kContactVersion, p.idb)));
  // A second, differing check on the same connection changes nothing.
  p.net.post(p.b, [&](Client& c, std::uint64_t) { c.contact_keys(p.ida, Id16{1}); });
  p.net.run_for(kSec);
  EXPECT_EQ(contact_check(p.cb().tables().contacts.at(p.ida).secret), ca);
}

TEST(ClientSessionContacts, DialingPassDialsSixAddressesOnce) {
  auto store = opened_store(3);
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const Id32 peer = id32(9);
  Secret<32> s(id32(1));
  c->install_contact(peer, s);
  // One last direct address on port 1 and eight announced ones on ports 2 to 9 make nine
  // candidates, of which six are dialled.
  c->tables().last_direct[peer] = SocketAddr::v4({10, 1, 0, 9}, 1);
  std::vector<SocketAddr> ann;
  for (std::uint16_t i = 1; i <= 8; ++i) ann.push_back(SocketAddr::v4({10, 1, 0, 9}, i + 1));
  c->tables().announced_addrs[peer] = ann;
  c->dial_contacts(kNow);
  EXPECT_EQ(c->node().init_hs_count(), 6u);
  EXPECT_EQ(c->tables().dialed_conns.size(), 6u);
  // A pass one microsecond later finds the six handshakes still open and adds none, although three
  // addresses were never tried.
  c->dial_contacts(kNow + 1);
  EXPECT_EQ(c->node().init_hs_count(), 6u);
}

// ---- The timer pass ----

TEST(ClientSessionTimer, AttemptsExpireAndKeepTheStandingBinding) {
  const SocketAddr relay = SocketAddr::v4({10, 9, 9, 9}, 7000);
  const SocketAddr other = SocketAddr::v4({10, 9, 9, 8}, 7000);
  auto store = std::make_shared<MemStore>();
  ClientConfig config = ClientConfig::defaults();
  config.relay = relay;
  auto c = open_on(store, config);
  ASSERT_TRUE(c);
  const Id32 peer = id32(9);
  Secret<32> s(id32(1));
  const Id32 token = contact_relay_token(s);
  c->install_contact(peer, s);
  c->start(kNow);  // binds the contact's token at the configured relay
  // The deadline is kNow + 1, so the pass at kNow + 2 finds both attempts expired. They differ in
  // relay, in active and in step time.
  const auto attempt = [&](const SocketAddr& at, bool active, std::uint64_t step) {
    Attempt a;
    a.relay = at;
    a.deadline = kNow + 1;
    a.step_time = step;
    a.active = active;
    return a;
  };
  // The contact's token at the configured relay, active: reported, binding kept.
  c->tables().attempts.insert_or_assign(token, attempt(relay, true, kNow));
  // Another key at another relay, passive, past its step time: removed unsignalled.
  const Id32 other_key = id32(5);
  // Bound first so that there is a binding to lose; otherwise the later check that it is gone
  // would prove nothing.
  c->relay_service().relay_bind(c->node(), kNow, other, other_key);
  c->tables().attempts.insert_or_assign(other_key, attempt(other, false, kNow));
  // Empties what start and relay_bind had queued, so that the loop at the end sees only the
  // packets the timeout produced.
  while (c->poll_transmit(kNow)) {
  }
  const std::size_t events_before = c->events().size();
  c->on_timeout(kNow + 2);
  EXPECT_TRUE(c->tables().attempts.empty());
  EXPECT_TRUE(c->relay_service().binding(token, relay));
  EXPECT_FALSE(c->relay_service().binding(other_key, other));
  // Exactly one new event: the active attempt is reported as failed and the passive one disappears
  // without a word.
  ASSERT_EQ(c->events().size(), events_before + 1);
  const auto* failed = std::get_if<ClientEvent::ConnectFailed>(&c->events().back().v);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->key, token);
  while (auto out = c->poll_transmit(kNow + 2)) EXPECT_NE(out->first, other);
}

TEST(ClientSessionTimer, DialingCadenceAndOneSyncPerPass) {
  auto store = std::make_shared<MemStore>();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  c->start(kNow);
  const std::size_t syncs = store->sync_count();
  c->on_timeout(kNow);
  EXPECT_EQ(c->next_dial(), kNow + kSec);
  EXPECT_EQ(store->sync_count(), syncs + 1);
  c->on_timeout(kNow + 31 * kSec);
  // Early on the next dial is one second away; at 31 seconds the interval has grown to five, hence
  // 31 + 5 = 36.
  EXPECT_EQ(c->next_dial(), kNow + 36 * kSec);
  // One more sync for the second pass, however much work it did.
  EXPECT_EQ(store->sync_count(), syncs + 2);
}

TEST(ClientSessionTimer, QueuedCloseRunsOneSecondLaterWithCode3) {
  Live p(59);
  const std::uint64_t conn = p.ca().tables().connection_index.at(p.idb);
  p.net.post(p.a, [&](Client& c, std::uint64_t) {
    c.tables().pending_closes.push_back({0, conn});
  });
  p.net.run_for(500'000);
  EXPECT_TRUE(p.connected());
  // Half a second passed with the connection still up, and this brings the total to 1.5 seconds,
  // so the two checks enclose the one-second delay.
  p.net.run_for(kSec);
  EXPECT_EQ(p.ca().node().conn_ref(conn), nullptr);
  EXPECT_FALSE(p.ca().tables().conn_states.contains(conn));
  EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.a).size(), 1u);
  EXPECT_EQ(events_of<ClientEvent::Disconnected>(p.net, p.b).size(), 1u);
}

}  // namespace
}  // namespace wxr::client::test

// ---- The Cands codec ----

namespace wxr::client::test {
namespace {

// Writes the fields by hand so that a test can build input encode would not produce: count is
// independent of the addresses really written, and the relay byte can be left out.
Bytes cands_bytes(std::uint8_t version, std::int32_t step, std::uint8_t count,
                  std::size_t addrs_written, std::optional<std::uint8_t> relay_byte) {
  wire::Writer w;
  // The fixed part is 1 + 1 + 4 + 1 = 7 bytes, which puts the count at index 6 and leaves the
  // six-byte case one short. A negative step goes out in two's complement: -64 as 0xFFFFFFC0.
  w.put_u8(version).put_u8(0).put_u32(static_cast<std::uint32_t>(step)).put_u8(count);
  for (std::size_t i = 0; i < addrs_written; ++i) {
    addr::write_addr(w, SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(i)}, 1000));
  }
  if (relay_byte) w.put_u8(*relay_byte);
  return std::move(w).finish();
}

TEST(ClientSessionCands, EncodeCutsToEightAndDecodeChecksEveryField) {
  Cands nine;
  for (std::uint8_t i = 0; i < 9; ++i) nine.addrs.push_back(SocketAddr::v4({10, 0, 0, i}, 1000));
  nine.relay = SocketAddr::v4({192, 0, 2, 1}, 3478);
  const Bytes enc = nine.encode();
  EXPECT_EQ(enc[6], 8);
  const auto back = Cands::decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addrs, std::vector(nine.addrs.begin(), nine.addrs.begin() + 8));
  EXPECT_EQ(back->relay, nine.relay);

  struct Case {
    const char* what;
    Bytes bytes;
    // Empty means that decoding must succeed and yield no relay.
    std::optional<WireError> error;
  };
  // The two cases without a relay byte differ only in version: version 1 may end after its
  // addresses, version 2 may not. The step is accepted from -64 to 64, and one beyond either end
  // is malformed.
  const Case cases[] = {
      {"count 9", cands_bytes(2, 0, 9, 9, 0), WireError::Malformed},
      {"v1 ends after its addresses", cands_bytes(1, 0, 2, 2, std::nullopt), std::nullopt},
      {"v2 ends after its addresses", cands_bytes(2, 0, 2, 2, std::nullopt), WireError::Truncated},
      {"step -64", cands_bytes(2, -64, 0, 0, 0), std::nullopt},
      {"step 64", cands_bytes(2, 64, 0, 0, 0), std::nullopt},
      {"step -65", cands_bytes(2, -65, 0, 0, 0), WireError::Malformed},
      {"step 65", cands_bytes(2, 65, 0, 0, 0), WireError::Malformed},
      {"version 3", cands_bytes(3, 0, 0, 0, 0), WireError::Malformed},
      {"six bytes", Bytes(6, 0), WireError::Truncated},
      {"address cut short", cands_bytes(2, 0, 2, 1, std::nullopt), WireError::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Cands::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
      // Asks for the relay only when r holds a value, so a failed decode is reported by the line
      // above and not dereferenced here.
      EXPECT_FALSE(r && r->relay);
    }
  }
}

TEST(ClientSessionCands, PunchCandidatesOfASymmetricOffer) {
  Cands o;
  o.addrs = {SocketAddr::v4({10, 0, 0, 1}, 100), SocketAddr::v4({10, 0, 0, 2}, 65530)};
  EXPECT_EQ(punch_candidates(o), o.addrs);
  o.symmetric = true;
  o.port_step = 3;
  const auto c = punch_candidates(o);
  // 48 predictions for the first, only those within 1..65,535 for the second.
  EXPECT_EQ(c.size(), 2u + 48u + 24u + 1u);
  // The predictions follow the two original addresses and begin 24 steps below the port: 100 - 24
  // * 3 = 28. For port 65530 all 24 lower steps fit, but above it only 65533 does, since 65536 is
  // out of range.
  EXPECT_EQ(c[2].port, 100 - 72);
  o.port_step = 0;
  // With step 0 each prediction is the address's own port, so none falls out of range and the
  // repeats are kept: 2 * (1 + 48) = 98.
  EXPECT_EQ(punch_candidates(o).size(), 2u * 49u);
}

}  // namespace
}  // namespace wxr::client::test

// ---- Relays ----

namespace wxr::client::test {
namespace {

TEST(ClientSessionRelay, RelayFirstAttemptGivesARelayedSessionAndSchedulesAnUpgrade) {
  const SocketAddr kR = SocketAddr::v4({10, 0, 0, 9}, 4000);
  SimNet net(61);
  // A plain node with no client on it, serving as the relay between the two.
  net.add_node(kR);
  ClientConfig a_cfg = ClientConfig::defaults();
  a_cfg.relay_first = true;
  ClientConfig b_cfg = ClientConfig::defaults();
  b_cfg.relay = kR;
  const std::size_t a = net.add_client(kA, a_cfg);
  const std::size_t b = net.add_client(kB, b_cfg);
  const Id32 ida = net.client(a).id();
  const Id32 idb = net.client(b).id();
  const ByteArray<32> raw{0x42, 0x17};
  // Unlike Pair, no address record is stored, so neither side learns from its store where the
  // other one is.
  ASSERT_TRUE(net.store(a)->put(k::key(k::kContact, idb), raw));
  ASSERT_TRUE(net.store(b)->put(k::key(k::kContact, ida), raw));
  net.restart(a);
  net.restart(b);  // binds A's contact token at R
  net.cut(kA, kB);
  net.run_for(2 * kSec);
  const Secret<32> s(raw);
  // Derived from the same raw secret B holds, so A's attempt names the token under which B is
  // bound at the relay.
  const Id32 token = contact_relay_token(s);
  net.post(a, [&](Client& c, std::uint64_t now) {
    c.start_relay_attempt(now, kR, token, contact_key<32>(s, "signal-key"),
                          contact_key<16>(s, "psk-id").array(), contact_key<32>(s, "psk"), idb);
  });
  net.run_for(5 * kSec);
  const auto conns = events_of<ClientEvent::Connected>(net, a);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].relayed);
  EXPECT_EQ(net.client(a).route_of(idb), "relay");
  // Dialled here and relayed: an upgrade is scheduled; the peer schedules none.
  ASSERT_TRUE(net.client(a).tables().upgrades.contains(idb));
  EXPECT_FALSE(net.client(b).tables().upgrades.contains(ida));
  // The upgrade retries back off while the path stays relayed (direct traffic is cut):
  // the first try ran 1 s after the session and set the next 15 s later.
  EXPECT_EQ(net.client(a).tables().upgrades.at(idb).tries, 1u);
  std::vector<std::uint64_t> gaps;
  std::uint64_t last = net.client(a).tables().upgrades.at(idb).next;
  for (int i = 0; i < 7; ++i) {
    // Runs to one microsecond past the due time, so the retry has happened and the entry already
    // holds the following one.
    net.run_for(last - net.now() + 1);
    ASSERT_TRUE(net.client(a).tables().upgrades.contains(idb));
    const std::uint64_t next = net.client(a).tables().upgrades.at(idb).next;
    // Whole-second division drops the small delay between the due time and the moment the timer
    // really ran.
    gaps.push_back((next - last) / kSec);
    last = next;
  }
  // Together with the first 15 seconds, the waits are 15 after try 1, 30 after try 2, 60 after
  // tries 3 to 5 and 120 after tries 6 to 8.
  EXPECT_EQ(gaps, (std::vector<std::uint64_t>{30, 60, 60, 60, 120, 120, 120}));
}

}  // namespace
}  // namespace wxr::client::test
