// Conversation views: read marks and their receipts, unread counts, delivery
// states, forgetting a message and typing indicators, on one client and between
// two connected engines.
#include <gtest/gtest.h>

#include "client/tests/views_fixture.h"
#include "client/views.h"
#include "messaging/log.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;

// The tag fills the whole message ID, so entries with different tags never share an ID, and
// calling again with the same arguments rebuilds an equal entry. Tests rely on this to name a
// message by its ID without keeping the entry. The last field rises with the counter, so both give
// the same order.
Entry entry(const Id32& sender, std::uint64_t counter, std::uint8_t tag) {
  MessageId mid{};
  mid.fill(tag);
  return Entry{bytes_of("hi"), mid, sender, counter, counter * 1000};
}

// A fatal assertion needs a function returning void, and on failure it leaves only this helper;
// the calling test runs on.
void put_mark(Store& s, const ConvId& conv, Bytes value) {
  ASSERT_TRUE(s.put(k::key(k::kReadMark, conv), value));
}

TEST(ClientViews, ReadMarkRecordIsEightBytesLittleEndian) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const ConvId conv = direct_conv(c->id(), id32(9));
  EXPECT_EQ(c->read_mark(conv), 0u);  // none stored
  // The first two rows fix the byte order: a 1 in the last byte is worth 1 << 56. The others have
  // the wrong length and read as 0, not as a padded or cut number: four or nine bytes starting
  // with 0x05 do not give 5.
  const struct {
    Bytes value;
    std::uint64_t mark;
  } cases[] = {
      {{0x05, 0, 0, 0, 0, 0, 0, 0}, 5},
      {{0, 0, 0, 0, 0, 0, 0, 0x01}, std::uint64_t{1} << 56},
      {{0x05, 0, 0, 0}, 0},
      {{0x05, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{}, 0},
  };
  for (const auto& tc : cases) {
    // The record is replaced beneath a client that is already open, so the mark has to come from
    // the store at each call.
    put_mark(*store, conv, tc.value);
    EXPECT_EQ(c->read_mark(conv), tc.mark) << hex_lower(tc.value);
  }
}

// A device whose account lists a second device: entries of that device are its own.
TEST(ClientViews, UnreadCountsSkipTheAccountsOwnDevices) {
  auto store = opened_store();
  // The account list must name this device before the client opens, so its ID is derived from the
  // stored identity seed.
  const Id32 me =
      crypto::Identity::from_seed(Secret<32>::from(*store->get(k::kIdentity))).public_key();
  const Id32 other_device = id32(0x0d);
  const Id32 peer = id32(0x0e);
  const auto root = crypto::Identity::from_seed(Secret<32>(id32(0x77)));
  // The list below is signed by a root made in this test, so the root already in the store is
  // removed before the client opens.
  ASSERT_TRUE(store->del(k::kRoot));
  put(*store, k::kAccountList,
      account::DeviceList::make_signed(root, 2, {me, other_device}, {}).encode());
  auto c = open_on(store);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->is_own_device(other_device));
  const ConvId conv = direct_conv(me, peer);
  const ConvId quiet = direct_conv(me, id32(0x0f));
  ConversationLog& log = c->tables().logs[conv];
  log.set_members({me, peer});
  for (const Entry& e : {entry(peer, 1, 1), entry(me, 2, 2), entry(other_device, 3, 3),
                         entry(peer, 4, 4), entry(peer, 5, 5)}) {
    ASSERT_TRUE(log.append(e));
  }
  // A log with members but no entries, which must not show up in unread_all.
  c->tables().logs[quiet].set_members({me, id32(0x0f)});
  // Counters 1, 4 and 5 come from the peer; 2 and 3 come from the account's own two devices and do
  // not count. With the mark at 4 only counter 5 is left.
  EXPECT_EQ(c->unread_count(conv), 3u);
  c->mark_read(conv, entry(peer, 4, 4).message_id);
  EXPECT_EQ(c->read_mark(conv), 4u);
  EXPECT_EQ(c->unread_count(conv), 1u);
  // An older message leaves the mark where it is.
  c->mark_read(conv, entry(peer, 1, 1).message_id);
  EXPECT_EQ(c->read_mark(conv), 4u);
  EXPECT_EQ(c->unread_all(), (std::vector<std::pair<ConvId, std::size_t>>{{conv, 1}}));
  EXPECT_EQ(c->unread_count(direct_conv(me, id32(0x55))), 0u);  // no log
}

TEST(ClientViews, ReadReceiptsReachTheAuthorEvenForAnOlderMessage) {
  Pair p(41);
  p.connect();
  EXPECT_EQ(direct_conv(p.ida, p.idb), direct_conv(p.idb, p.ida));
  const MessageId first = p.send("one");
  const MessageId second = p.send("two");
  p.net.run_for(2 * kSec);
  ASSERT_EQ(p.cb().entries(p.conv()).size(), 2u);
  p.job(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), second); });
  // Taken between the two reads: reading the older message must leave this mark alone and still
  // bring that message to state 3 at A.
  const std::uint64_t mark = p.cb().read_mark(p.conv());
  p.job(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), first); });
  p.net.run_for(2 * kSec);
  EXPECT_EQ(p.cb().read_mark(p.conv()), mark);
  for (const MessageId& m : {first, second}) {
    const auto st = events_of<ClientEvent::Status>(p.net, p.a);
    EXPECT_TRUE(std::any_of(st.begin(), st.end(), [&](const ClientEvent::Status& s) {
      return s.id == m && s.to == p.idb && s.state == 3;
    }));
    EXPECT_EQ(p.ca().message_state(m), 3);
  }
}

TEST(ClientViews, NoReceiptForOwnMessagesOrSavedMessages) {
  Pair p(42);
  p.connect();
  const MessageId mine = p.send("mine");
  p.net.run_for(2 * kSec);
  const auto saved = p.ca().saved_conv();
  ASSERT_TRUE(saved);
  p.net.post(p.a, [&](Client& c, std::uint64_t) {
    // A saved-messages entry whose sender is the peer, as history sync could bring.
    ConversationLog& log = c.tables().logs[*saved];
    const Entry foreign = entry(p.idb, 1, 0x33);
    ASSERT_TRUE(log.append(foreign));
    // Both readings happen inside one job, so no traffic runs between them and a receipt queued by
    // either mark_read would show as a higher figure.
    const std::uint64_t before = c.conn_for(p.idb)->conn.unacked(0);
    c.mark_read(p.conv(), mine);
    c.mark_read(*saved, foreign.message_id);
    EXPECT_EQ(c.conn_for(p.idb)->conn.unacked(0), before);
    // The mark did move to the entry's counter, so the call took effect and only the receipt was
    // left out.
    EXPECT_EQ(c.read_mark(*saved), 1u);
  });
  p.net.run_for(kSec);
}

TEST(ClientViews, MessageStateIsTheLeastAdvancedRecipient) {
  auto c = open_on(opened_store());
  ASSERT_TRUE(c);
  const Id32 b = id32(0x0b);
  const Id32 d = id32(0x0d);
  for (const Id32& peer : {b, d}) {
    Secret<32> s(id32(peer[0]));
    c->install_contact(peer, s);
  }
  const ConvId conv = ConvId{0x01};
  c->tables().logs[conv].set_members({c->id(), b, d});
  const auto mid = c->send_message(kNow, conv, bytes_of("to both"));
  ASSERT_TRUE(mid);
  EXPECT_EQ(c->message_state(*mid), 0);
  EXPECT_TRUE(c->advance_out(*mid, b, OutState::Delivered));
  EXPECT_TRUE(c->advance_out(*mid, d, OutState::Read));
  // Delivered counts as 2 and Read as 3, so the lower of the two is reported. An unknown message
  // ID gives 255.
  EXPECT_EQ(c->message_state(*mid), 2);
  EXPECT_EQ(c->message_state(MessageId{0x99}), 255);
}

TEST(ClientViews, ForgetMessageRemovesBothRecordFormsForGood) {
  auto store = opened_store();
  auto c = open_on(store);
  ASSERT_TRUE(c);
  const Id32 peer = id32(0x0b);
  const ConvId conv = direct_conv(c->id(), peer);
  const std::vector<Id32> members{c->id(), peer};
  ConversationLog& log = c->tables().logs[conv];
  log.set_members(members);
  const Entry kept = entry(peer, 1, 1);
  const Entry gone = entry(peer, 2, 2);
  for (const Entry& e : {kept, gone}) {
    ASSERT_TRUE(log.append(e));
    // Appending fills the log in memory; this call writes the record that a later opening reads.
    c->persist_entry(conv, members, e);
  }
  // The older key form has no sender in it, unlike log_key. The message is stored under both,
  // because a record left under either could bring it back at the next opening.
  const std::string legacy = k::key(k::kLog, conv) + "/" + hex_lower(gone.message_id);
  put(*store, legacy, log_record(conv, members, gone));
  // With no starting point, a page of one holds the newest entry.
  EXPECT_EQ(c->entries_page(conv, std::nullopt, 1), (std::vector<Entry>{gone}));
  EXPECT_TRUE(c->forget_message(conv, gone.message_id));
  EXPECT_FALSE(c->forget_message(conv, gone.message_id));
  EXPECT_FALSE(c->forget_message(ConvId{0x42}, kept.message_id));
  EXPECT_FALSE(store->get(log_key(conv, peer, gone.message_id)));
  EXPECT_FALSE(store->get(legacy));
  auto reopened = open_on(store);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->entries(conv), (std::vector<Entry>{kept}));
}

TEST(ClientViews, TypingRepeatsAreHeldBackAndOffAlwaysGoes) {
  Pair p(43);
  p.connect();
  const ConvId conv = p.conv();
  std::vector<std::size_t> counts;
  // One call a second.
  const auto typing = [&](std::uint8_t state) {
    p.job(p.a, [&, state](Client& c, std::uint64_t now) {
      counts.push_back(c.send_typing_state(now, conv, state));
    });
  };
  typing(1);  // typing
  typing(1);  // 1 s later: the same state within 3 s
  typing(2);  // recording
  typing(7);  // counts as recording, a repeat
  typing(0);  // off
  typing(0);  // off again
  typing(7);  // after off: recording again
  // A zero is a call that was held back. State 7 is treated as 2, so the fourth call repeats the
  // third, while the second "off" goes out although it repeats the first.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0, 1, 0, 1, 1, 1}));
  std::vector<std::uint8_t> seen;
  for (const auto& t : events_of<ClientEvent::Typing>(p.net, p.b)) {
    EXPECT_EQ(t.identity, p.ida);
    EXPECT_EQ(t.conv, conv);
    EXPECT_EQ(t.on, t.state != 0);
    seen.push_back(t.state);
  }
  // The five calls that were sent, in order; the final 7 arrives as 2.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 0, 0, 2}));

  // Requests and blocked peers get nothing.
  for (const std::string_view prefix : {k::kRequest, k::kBlocked}) {
    SCOPED_TRACE(prefix);
    const std::string key = k::key(prefix, p.idb);
    put(*p.net.store(p.a), key, Bytes{0x01});
    // "Off" is not held back as a repeat, so a count of 0 here can only come from the record just
    // stored.
    EXPECT_EQ(p.ca().send_typing_state(p.net.now(), conv, 0), 0u);
    // Removed again so that the next prefix is tested on its own.
    ASSERT_TRUE(p.net.store(p.a)->del(key));
  }
}

}  // namespace
}  // namespace wxr::client::test
