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
constexpr std::uint64_t kSec = 1'000'000;

Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

template <class T>
std::vector<T> events_of(const SimNet& net, std::size_t i) {
  std::vector<T> out;
  for (const ClientEvent& e : net.client_events(i)) {
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  }
  return out;
}

// A and B know each other as contacts ("contact/" and an announced address) from
// their stores, as after an earlier session.
struct Pair {
  SimNet net;
  std::size_t a, b;
  Id32 ida, idb;

  explicit Pair(std::uint64_t seed, bool session_bound = false) : net(seed) {
    a = net.add_client(kA);
    b = net.add_client(kB);
    ida = net.client(a).id();
    idb = net.client(b).id();
    const ByteArray<32> secret{0x42, 0x17};
    befriend(a, idb, kB, secret, session_bound);
    befriend(b, ida, kA, secret, session_bound);
    net.restart(a);
    net.restart(b);
  }

  void befriend(std::size_t i, const Id32& peer, const SocketAddr& at, const ByteArray<32>& s,
                bool session_bound) {
    Store& st = *net.store(i);
    ASSERT_TRUE(st.put(k::key(k::kContact, peer), s));
    ASSERT_TRUE(st.put(k::key(k::kPeerAddrs, peer), addr_record(at)));
    if (session_bound) {
      const std::uint8_t two[] = {2};
      ASSERT_TRUE(st.put(k::key(k::kContactVersion, peer), two));
    }
  }

  [[nodiscard]] Client& ca() { return net.client(a); }
  [[nodiscard]] Client& cb() { return net.client(b); }
  [[nodiscard]] ConvId conv() const { return direct_conv(ida, idb); }
  [[nodiscard]] bool connected() {
    return ca().tables().connection_index.contains(idb) &&
           cb().tables().connection_index.contains(ida);
  }

  // Sends from A through a posted job; the message id.
  MessageId send(std::string_view text) {
    std::optional<MessageId> mid;
    net.post(a, [&, text](Client& c, std::uint64_t now) {
      mid = c.send_message(now, conv(), as_bytes(text));
    });
    net.run_for(kSec);
    EXPECT_TRUE(mid);
    return mid.value_or(MessageId{});
  }
};

TEST(ClientSession, DialingConnectsAndSetsUpOneRatchetSession) {
  for (const bool session_bound : {false, true}) {
    SCOPED_TRACE(session_bound);
    Pair p(7, session_bound);
    p.net.run_for(15 * kSec);
    ASSERT_TRUE(p.connected());
    for (const std::size_t i : {p.a, p.b}) {
      const auto conns = events_of<ClientEvent::Connected>(p.net, i);
      ASSERT_FALSE(conns.empty());
      EXPECT_FALSE(conns.back().relayed);
    }
    // Both dialled at once: one connection survives, the same on both sides.
    EXPECT_EQ(p.ca().node().conn_count(), 1u);
    EXPECT_EQ(p.cb().node().conn_count(), 1u);
    const std::uint64_t xa = p.ca().tables().connection_index.at(p.idb);
    const std::uint64_t xb = p.cb().tables().connection_index.at(p.ida);
    const bool a_smaller = p.ida < p.idb;
    EXPECT_EQ(p.ca().tables().conn_initiator.at(xa), a_smaller);
    EXPECT_EQ(p.cb().tables().conn_initiator.at(xb), !a_smaller);
    // Both now hold the same session-bound secret and one live ratchet session.
    EXPECT_EQ(contact_check(p.ca().tables().contacts.at(p.idb).secret),
              contact_check(p.cb().tables().contacts.at(p.ida).secret));
    EXPECT_TRUE(p.net.store(p.a)->get(k::key(k::kContactVersion, p.idb)));
    const auto sid = p.ca().ratchets().sid(p.idb);
    EXPECT_NE(sid, ratchet::Sid{});
    EXPECT_EQ(sid, p.cb().ratchets().sid(p.ida));
  }
}

TEST(ClientSession, MessageDeliveredWithOneStatusAndDuplicatesAcknowledged) {
  Pair p(11);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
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
  const auto& entries = p.cb().tables().logs.at(p.conv()).entries();
  ASSERT_EQ(entries.size(), 1u);
  const Entry e = entries.begin()->second;
  const Envelope again{envelope::Chat{p.conv(), mid, e.counter, e.time_ms, {p.ida, p.idb}, e.body}};
  p.net.post(p.b, [&](Client& c, std::uint64_t now) { c.on_envelope(now, p.ida, again); });
  p.net.run_for(kSec);
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, p.b).size(), 1u);
  EXPECT_EQ(p.cb().tables().logs.at(p.conv()).size(), 1u);
  EXPECT_EQ(events_of<ClientEvent::Status>(p.net, p.a).size(), 1u);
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
  EXPECT_EQ(events_of<ClientEvent::Message>(p.net, p.b).size(), 1u);
  p.net.restart(p.b);
  p.net.cut(kA, kB, false);
  p.net.run_for(30 * kSec);

  ASSERT_TRUE(p.connected());
  const auto msgs = events_of<ClientEvent::Message>(p.net, p.b);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].id, queued);
  EXPECT_EQ(p.ca().message_state(queued), 2);
  EXPECT_EQ(p.cb().tables().logs.at(p.conv()).size(), 2u);
  EXPECT_TRUE(p.cb().tables().contacts.contains(p.ida));
  EXPECT_EQ(p.cb().ratchets().sid(p.ida), sid);
  EXPECT_TRUE(p.net.store(p.b)->get(log_key(p.conv(), p.ida, first)));
}

TEST(ClientSession, UnacknowledgedMessageFailsAtTheFiftyFirstVisit) {
  Pair p(17);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  // B blocks A after the session is up: A's messages are dropped unacknowledged.
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.b)->put(k::key(k::kBlocked, p.ida), one));
  const MessageId mid = p.send("never acknowledged");
  p.net.run_for(4 * 3600 * kSec);
  const auto statuses = events_of<ClientEvent::Status>(p.net, p.a);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, 9);
  EXPECT_EQ(p.ca().message_state(mid), 9);
  EXPECT_EQ(p.ca().outbox().find(mid, p.idb)->attempts,
            Outbox::kMaxSends + 1);  // the 51st visit counts, then fails
}

TEST(ClientSession, MessageToABlockedContactIsRefused) {
  Pair p(19);
  p.net.run_for(15 * kSec);
  ASSERT_TRUE(p.connected());
  const std::uint8_t one[] = {1};
  ASSERT_TRUE(p.net.store(p.a)->put(k::key(k::kBlocked, p.idb), one));
  std::optional<MessageId> mid = MessageId{};
  p.net.post(p.a, [&](Client& c, std::uint64_t now) {
    mid = c.send_message(now, p.conv(), as_bytes(std::string_view("no")));
  });
  p.net.run_for(kSec);
  EXPECT_FALSE(mid);
  EXPECT_EQ(p.ca().outbox().size(), 0u);
  EXPECT_EQ(p.ca().tables().logs.at(p.conv()).size(), 0u);
}

}  // namespace
}  // namespace wxr::client::test
