// Own-device copies and the history transfer at the client: the six sync kinds,
// requests and answers, the parts of a transfer and its time-out, and the
// history container with the store backup.
#include <gtest/gtest.h>

#include "client/derive.h"
#include "client/tests/devices_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using account::DeviceList;
using testing::SimNet;

// Seed byte of the account root. Device lists meant to belong to this account are signed with it,
// while P's own list in the last test uses 0x55 and so forms a separate account.
constexpr std::uint8_t kRoot = 0x77;
// Largest part body, 48 * 1024 bytes. The tests use it on both sides of the limit: a body of kPart
// bytes is accepted and one of kPart + 1 is dropped.
constexpr std::size_t kPart = 49'152;

// kA, kB and kC play devices of one account; kP and kX are outsiders. Keep those roles when adding
// cases, since most refusals below turn on which side of that line a sender falls.
const Id32 kA = id_of(0xa1), kB = id_of(0xb1), kC = id_of(0xc1), kP = id_of(0x31), kX = id_of(0x32);

Secret<32> key_of(std::uint8_t fill) { return seed_of(fill); }

// A stored log record holding one entry with the fixed body "m", for tests that write history
// straight into a store instead of sending it.
Bytes chat_record(const ConvId& conv, const std::vector<Id32>& members, const Id32& from,
                  const MessageId& mid, std::uint64_t counter, std::uint64_t time_ms) {
  return log_record(conv, members, Entry{bytes_of("m"), mid, from, counter, time_ms});
}

// The sync id is made from the kind and the first byte of the message id, so a repeated call gives
// the same id. Parts 0 and 1 of one transfer also share an id here, and the receiver still has to
// take both, telling them apart by index.
envelope::OwnSync copy(std::uint8_t kind, const ConvId& conv, const Id32& peer,
                       const MessageId& mid, const Id32& from, std::uint64_t counter,
                       std::uint64_t time, Bytes body = {}) {
  return envelope::OwnSync{Id16{kind, mid[0]}, kind, conv, peer, mid, from, counter, time,
                           std::move(body)};
}

// A transfer part reuses the message fields of the envelope: the message id carries the transfer
// id, the sender field the container key, the counter the part index and the time the part count.
envelope::OwnSync part(const MessageId& tid, const Id32& key, std::uint64_t index,
                       std::uint64_t total, Bytes body = bytes_of("piece")) {
  return copy(6, ConvId{}, Id32{}, tid, key, index, total, std::move(body));
}

// B, a linked device of an account with A and C; P is a contact of B's.
Client sibling_b(std::shared_ptr<MemStore>& s) {
  // B is given no root seed, unlike A in the later tests. The store is handed back through `s` so
  // a test can read or change records behind the client's back.
  s = device_store(0xb1, std::nullopt, signed_list(kRoot, 2, {kA, kB, kC}));
  // X is made a contact as well, so a copy from X is refused because X is no own device, not
  // because B has never heard of it.
  for (const Id32& c : {kA, kC, kP, kX}) befriend(*s, c, std::nullopt);
  return open_store(s);
}

// Feeds the envelope straight to the client with a chosen sender and clock, which lets a test
// forge a sender or jump in time without a network.
void deliver(Client& c, std::uint64_t now, const Id32& from, const envelope::OwnSync& s) {
  c.on_envelope(now, from, Envelope{s});
}

// Looks at what still waits in the outbox for one peer. Entries that do not decode or hold another
// envelope type are skipped, so the result counts copies of the given kind and not ordinary
// messages.
std::vector<envelope::OwnSync> queued_copies(const Client& c, const Id32& peer, std::uint8_t kind) {
  std::vector<envelope::OwnSync> out;
  for (const auto& [mid, bytes] : c.outbox().pending_for(peer)) {
    auto env = Envelope::decode(bytes);
    if (!env) continue;
    if (const auto* s = env->get<envelope::OwnSync>(); s && s->sync_kind == kind) out.push_back(*s);
  }
  return out;
}

TEST(ClientHistorySync, MessageCopiesAndDeliveryStates) {
  std::shared_ptr<MemStore> s;
  Client b = sibling_b(s);
  const ConvId conv = direct_conv(kA, kP);
  const MessageId mid{0x10};
  // Kind 1 is a message copy. The conversation is between A and P, so B is not a member and yet
  // logs it, because A is its own device.
  deliver(b, kNow, kA, copy(1, conv, kP, mid, kP, 1, 5));
  const auto msgs = events_of<ClientEvent::Message>(b);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].from, kP);
  // Members are expected in ascending id order, whichever of the two ids is smaller; the log had
  // no members before this copy.
  EXPECT_EQ(b.tables().logs.at(conv).members(),
            (kA < kP ? std::vector{kA, kP} : std::vector{kP, kA}));
  EXPECT_TRUE(s->get(log_key(conv, kP, mid)));
  // Refused copies: another conversation, a sender outside it, a non-own device.
  deliver(b, kNow, kA, copy(1, direct_conv(kB, kP), kP, MessageId{0x11}, kP, 2, 5));
  deliver(b, kNow, kA, copy(1, conv, kP, MessageId{0x12}, kX, 2, 5));
  deliver(b, kNow, kX, copy(1, direct_conv(kX, kP), kP, MessageId{0x13}, kP, 2, 5));
  deliver(b, kNow, kA, copy(1, conv, kP, mid, kP, 1, 5));  // already logged
  EXPECT_EQ(events_of<ClientEvent::Message>(b).size(), 1u);
  // The log size is checked besides the events, as a refused or repeated copy must neither raise
  // an event nor add an entry.
  EXPECT_EQ(b.tables().logs.at(conv).size(), 1u);

  // One state report and whether B should accept it, that is, raise a Status event and store the
  // state.
  struct Step {
    std::uint64_t state;
    MessageId id;
    bool taken;
  };
  // The steps run in order against one stored state. For `mid` it goes 2, 3, 9: after 2, the
  // reports 4, 1 and 2 change nothing; 3 and then 9 are taken; the late 3 cannot replace 9.
  // Dropping 4 shows that a larger number alone is not enough. The last step names a message B
  // does not have.
  const Step steps[] = {
      {2, mid, true}, {4, mid, false}, {1, mid, false}, {2, mid, false},
      {3, mid, true}, {9, mid, true},  {3, mid, false}, {1, MessageId{0x99}, false},
  };
  std::size_t taken = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.state);
    // Kind 3 carries the state in the counter field. Conversation, peer and sender stay zero, so B
    // has to find the message by its id alone.
    deliver(b, kNow, kA, copy(3, ConvId{}, Id32{}, st.id, Id32{}, st.state, 0));
    taken += st.taken;
    const auto statuses = events_of<ClientEvent::Status>(b);
    // Events pile up across steps, so the total is compared: 1 after the first four steps, then 2,
    // then 3. This must stay an ASSERT, because back() below needs a non-empty list.
    ASSERT_EQ(statuses.size(), taken);
    if (st.taken) {
      EXPECT_EQ(statuses.back().state, st.state);
      // The event names the device that reported the state; the peer field of the copy was zero.
      EXPECT_EQ(statuses.back().to, kA);
      EXPECT_EQ(s->get(k::key(k::kOutState, mid)), Bytes{static_cast<std::uint8_t>(st.state)});
    }
  }
}

TEST(ClientHistorySync, OwnSendRequestsAndSavedMessages) {
  std::shared_ptr<MemStore> s;
  Client b = sibling_b(s);
  // An own-send request: B sends to its contact P with A's message id.
  const ConvId conv = direct_conv(kB, kP);
  // No message has given this log its members yet, so they are set by hand, in ascending order.
  b.tables().logs[conv].set_members(kB < kP ? std::vector{kB, kP} : std::vector{kP, kB});
  const MessageId mid{0x20};
  deliver(b, kNow, kA, copy(2, conv, kP, mid, kA, 1, 5, bytes_of("for P")));
  // B queues the message to P under the id A chose, so both devices can refer to it by the same
  // id.
  ASSERT_TRUE(b.outbox().find(mid, kP));
  EXPECT_EQ(b.tables().logs.at(conv).size(), 1u);
  deliver(b, kNow, kA, copy(2, conv, kP, mid, kA, 1, 5, bytes_of("for P")));  // logged: no
  // A conversation between A and P is not one B can send in, so the request adds nothing to the
  // outbox, as the count of 2 below confirms.
  deliver(b, kNow, kA, copy(2, direct_conv(kA, kP), kP, MessageId{0x21}, kA, 1, 5));
  EXPECT_EQ(b.tables().logs.at(conv).size(), 1u);
  // The message to P and its copy for C; none back to A, who asked.
  EXPECT_EQ(b.outbox().size(), 2u);
  EXPECT_EQ(queued_copies(b, kC, 1).size(), 1u);
  EXPECT_TRUE(queued_copies(b, kA, 1).empty());

  // A saved-messages copy from A is logged once and passed on to C only.
  const ConvId saved = b.saved_conv().value();
  const MessageId note{0x30};
  deliver(b, kNow, kA, copy(4, saved, Id32{}, note, kA, 1, 5, bytes_of("note")));
  // C repeats a note B already has from A. Had B treated it as new, it would have passed it on to
  // A, which the empty queue for A below rules out.
  deliver(b, kNow, kC, copy(4, saved, Id32{}, note, kA, 1, 5, bytes_of("note")));
  deliver(b, kNow, kA, copy(4, saved, Id32{}, MessageId{0x31}, kX, 2, 5));  // not own
  deliver(b, kNow, kA, copy(4, conv, Id32{}, MessageId{0x32}, kA, 2, 5));   // not saved
  EXPECT_EQ(b.tables().logs.at(saved).size(), 1u);
  // Saved messages have no other party, so the log stays without members even after a copy was
  // taken.
  EXPECT_TRUE(b.tables().logs.at(saved).members().empty());
  ASSERT_EQ(queued_copies(b, kC, 4).size(), 1u);
  EXPECT_EQ(queued_copies(b, kC, 4)[0].message_id, note);
  EXPECT_TRUE(queued_copies(b, kA, 4).empty());
}

TEST(ClientHistoryParts, MalformedPartsAndTheCapOfFourReceives) {
  std::shared_ptr<MemStore> s;
  Client b = sibling_b(s);
  b.want_history(kNow);
  const Id32 key = key_of(0x44).array();
  struct Case {
    const char* name;
    envelope::OwnSync part;
  };
  // Each row must be dropped before a receive is created, so the table is checked for emptiness
  // after every one. The part count comes from the sender: 0 and 2,049 are both refused, and the
  // index has to be below it.
  const Case dropped[] = {
      {"index equal to the count", part(MessageId{1}, key, 2, 2)},
      {"no parts", part(MessageId{1}, key, 0, 0)},
      {"2,049 parts", part(MessageId{1}, key, 0, 2049)},
      {"a body over 49,152 bytes", part(MessageId{1}, key, 0, 2, Bytes(kPart + 1))},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    deliver(b, kNow, kA, c.part);
    EXPECT_TRUE(b.own_account().tables().history_rx.empty());
  }
  deliver(b, kNow, kX, part(MessageId{1}, key, 0, 2));  // not an own device
  EXPECT_TRUE(b.own_account().tables().history_rx.empty());

  // One receive started; parts that disagree with it are dropped.
  deliver(b, kNow, kA, part(MessageId{1}, key, 0, 2, Bytes(kPart)));
  // These three parts differ from the running receive in one thing each: the key, the sending
  // device, the part count. All carry index 1, so a wrongly accepted one would show up as a filled
  // second slot.
  deliver(b, kNow, kA, part(MessageId{1}, key_of(0x45).array(), 1, 2));
  deliver(b, kNow, kC, part(MessageId{1}, key, 1, 2));
  deliver(b, kNow, kA, part(MessageId{1}, key, 1, 3));
  ASSERT_EQ(b.own_account().tables().history_rx.size(), 1u);
  // A reference into the table, read before the deliveries below add and remove receives.
  const auto& rx = b.own_account().tables().history_rx.begin()->second;
  EXPECT_TRUE(rx.parts[0]);
  EXPECT_FALSE(rx.parts[1]);
  const auto progress = events_of<ClientEvent::HistorySync>(b);
  // Just the accepted part reported progress; the dropped ones raised no event.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].have, 1u);
  EXPECT_EQ(progress[0].total, 2u);
  EXPECT_FALSE(progress[0].done);

  // With transfer 1 from A, these three from C make four. The cap thus counts receives across
  // senders, not per device.
  for (std::uint8_t t = 2; t <= 4; ++t) deliver(b, kNow, kC, part(MessageId{t}, key, 0, 2));
  deliver(b, kNow, kC, part(MessageId{5}, key, 0, 2));  // a fifth
  EXPECT_EQ(b.own_account().tables().history_rx.size(), 4u);
  EXPECT_FALSE(b.own_account().tables().history_rx.contains(MessageId{5}));
  // The last part of a running one is still taken; the garbage fails to open.
  deliver(b, kNow, kA, part(MessageId{1}, key, 1, 2));
  // Part 1 completes the count, but zero bytes followed by "piece" are no valid container. The
  // receive is removed all the same, which frees its slot: 4 becomes 3.
  EXPECT_EQ(b.own_account().tables().history_rx.size(), 3u);
  const auto end = events_of<ClientEvent::HistorySync>(b).back();
  EXPECT_EQ(end.from, kA);
  EXPECT_TRUE(end.done);
  EXPECT_TRUE(end.failed);
  // A failed transfer must leave the wish for history in place, otherwise B would have no reason
  // to ask again.
  EXPECT_TRUE(b.history_wanted(kNow));
}

TEST(ClientHistoryParts, StalledReceiveEndsAfter900Seconds) {
  std::shared_ptr<MemStore> s;
  Client b = sibling_b(s);
  b.want_history(kNow);
  const Id32 key = key_of(0x44).array();
  deliver(b, kNow, kA, part(MessageId{1}, key, 0, 3));
  deliver(b, kNow + 100 * kSec, kA, part(MessageId{1}, key, 1, 3));
  deliver(b, kNow + 800 * kSec, kA, part(MessageId{1}, key, 1, 3));  // a repeat: no progress
  // The deadline is 900 s after the last new part: 100 + 900 = 1000 s. If the repeat at 800 s
  // counted, it would be 1700 s, and a device resending one part could hold a slot open.
  EXPECT_EQ(b.account_deadline(), kNow + 1000 * kSec);
  b.on_timeout(kNow + 999 * kSec);
  EXPECT_EQ(b.own_account().tables().history_rx.size(), 1u);
  // The receive ends at the deadline itself, not one tick later; a second earlier it was still
  // there.
  b.on_timeout(kNow + 1000 * kSec);
  EXPECT_TRUE(b.own_account().tables().history_rx.empty());
  const auto end = events_of<ClientEvent::HistorySync>(b).back();
  EXPECT_EQ(end.have, 2u);
  EXPECT_EQ(end.total, 3u);
  EXPECT_TRUE(end.done);
  EXPECT_TRUE(end.failed);

  // Once history is no longer wanted a receive ends quietly.
  deliver(b, kNow + 1001 * kSec, kA, part(MessageId{2}, key, 0, 3));
  // Counted after the new part was delivered, since that part may raise a progress event of its
  // own.
  const std::size_t events = b.events().size();
  // Deleting the record in the store withdraws the wish. The time-out then runs one second after
  // the last part, far from 900 s, so it is the missing record that ends the receive.
  ASSERT_TRUE(s->del(k::kHistWant));
  b.on_timeout(kNow + 1002 * kSec);
  EXPECT_TRUE(b.own_account().tables().history_rx.empty());
  EXPECT_EQ(b.events().size(), events);
}

// A root holder A and its linked device B in SimNet, with a metadata record of
// A's sized so that A's container has exactly `container` bytes.
struct Siblings {
  SimNet net{31};
  // Indices of the two clients in `net`, not pointers or ids.
  std::size_t a, b;

  // Measures A's export with a 40,000-byte filler, then resizes the filler by the difference. If
  // the first export were 40,500 bytes, the new filler would be 40,000 + 49,152 - 40,500 = 48,652
  // bytes for a 49,152-byte container. The second export checks that the size really follows byte
  // for byte. A new record in A's store needs no change here.
  explicit Siblings(std::size_t container) {
    const DeviceList list = signed_list(kRoot, 2, {kA, kB});
    auto sa = device_store(0xa1, kRoot, list);
    auto sb = device_store(0xb1, std::nullopt, list);
    // A's entry for B holds an address and B's for A does not. The address has to match the one B
    // is added with below.
    befriend(*sa, kB, addr_of(3));
    befriend(*sb, kA, std::nullopt);
    EXPECT_TRUE(sa->put(k::meta("big"), Bytes(40'000)));
    a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
    b = net.add_client(addr_of(3), ClientConfig::defaults(), sb);
    const std::size_t size = net.client(a).history_export(0, key_of(1))->first.size();
    EXPECT_TRUE(sa->put(k::meta("big"), Bytes(40'000 + container - size)));
    EXPECT_EQ(net.client(a).history_export(0, key_of(1))->first.size(), container);
    net.run_for(10 * kSec);
    EXPECT_TRUE(linked(net, a, b));
  }
  // Returns how many devices B asked, not how many answered. The count is written inside the
  // posted call, so it is read after the network has run; the 5 s also leave time for an answer to
  // arrive.
  std::size_t ask(bool force) {
    std::size_t n = 0;
    net.post(b, [&](Client& c, std::uint64_t now) { n = c.request_history(now, force); });
    net.run_for(5 * kSec);
    return n;
  }
  std::vector<ClientEvent::HistorySync> syncs() {
    return events_of<ClientEvent::HistorySync>(net, b);
  }
};

TEST(ClientHistoryTransfer, OnePartUpTo49152BytesAndAnswersSpaced) {
  // 49,152 bytes fit one part; with 49,153 the second part carries a single byte.
  for (const std::size_t container : {kPart, kPart + 1}) {
    SCOPED_TRACE(container);
    Siblings p(container);
    EXPECT_EQ(p.ask(false), 0u);  // not wanted
    EXPECT_EQ(p.ask(true), 1u);
    const auto syncs = p.syncs();
    const std::uint32_t parts = container == kPart ? 1 : 2;
    // One event per part, the last of them marked done.
    ASSERT_EQ(syncs.size(), parts);
    EXPECT_EQ(syncs.back().total, parts);
    EXPECT_TRUE(syncs.back().done);
    EXPECT_FALSE(syncs.back().failed);
    EXPECT_EQ(p.net.store(p.b)->get(k::meta("big")), p.net.store(p.a)->get(k::meta("big")));
    // Success clears the wish, in contrast to a failed or stalled transfer.
    EXPECT_FALSE(p.net.store(p.b)->get(k::kHistWant));
    // The acknowledged parts left A's outbox and store, records included.
    EXPECT_FALSE(p.net.client(p.a).outbox().owes(kB));
    EXPECT_TRUE(p.net.store(p.a)->keys("outbox/").empty());
    EXPECT_TRUE(p.net.store(p.a)->keys("outdone/").empty());
  }
}

TEST(ClientHistoryTransfer, RequestsOncePerMinuteAndAnswersOncePerTenMinutes) {
  Siblings p(kPart);
  p.net.post(p.b, [](Client& c, std::uint64_t now) { c.want_history(now); });
  // A receive from A in progress: A is not asked.
  p.net.client(p.b).own_account().tables_for_test().history_rx.emplace(
      MessageId{9}, HistoryRx{kA, key_of(1), {std::nullopt}, p.net.now()});
  EXPECT_EQ(p.ask(false), 0u);
  p.net.client(p.b).own_account().tables_for_test().history_rx.clear();
  EXPECT_EQ(p.ask(false), 1u);
  EXPECT_EQ(p.syncs().size(), 1u);
  p.net.post(p.b, [](Client& c, std::uint64_t now) { c.want_history(now); });
  p.net.run_for(kSec);
  // want_history forgot the request times, so the tick asked at once; within the
  // minute only a forced request asks again, and A answers once per 600 s.
  EXPECT_EQ(p.ask(false), 0u);
  // The request does go out, hence 1, but A stays silent, so the number of syncs below remains 1.
  EXPECT_EQ(p.ask(true), 1u);
  EXPECT_EQ(p.syncs().size(), 1u);
  p.net.run_for(600 * kSec);
  EXPECT_EQ(p.ask(true), 1u);
  // Two in total: one more answer since the first, however many requests B made in those ten
  // minutes.
  EXPECT_EQ(p.syncs().size(), 2u);
}

// A knows B as an own device; D, listed only in B's older list of the account,
// is a contact of A's but not one of its devices.
TEST(ClientHistoryTransfer, CopiesAcknowledgedOnlyFromOwnDevices) {
  SimNet net(41);
  const Id32 kD = id_of(0xd1);
  // A's list names B but not D, and that list decides whose copies A acknowledges. D's own list
  // naming A does not help it.
  auto sa = device_store(0xa1, kRoot, signed_list(kRoot, 3, {kA, kB}));
  auto sb = device_store(0xb1, std::nullopt, signed_list(kRoot, 3, {kA, kB}));
  auto sd = device_store(0xd1, std::nullopt, signed_list(kRoot, 2, {kA, kD}));
  befriend(*sa, kB, addr_of(3));
  befriend(*sa, kD, addr_of(4), 0x43);
  befriend(*sb, kA, std::nullopt);
  befriend(*sd, kA, std::nullopt, 0x43);
  const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
  const std::size_t b = net.add_client(addr_of(3), ClientConfig::defaults(), sb);
  const std::size_t d = net.add_client(addr_of(4), ClientConfig::defaults(), sd);
  net.run_for(10 * kSec);
  ASSERT_TRUE(linked(net, a, b));
  ASSERT_TRUE(linked(net, a, d));
  // Each sends A a message copy of a conversation A does not take.
  for (const std::size_t i : {b, d}) {
    net.post(i, [&](Client& c, std::uint64_t now) {
      // Both senders use the same conversation and message id, so the sender is the only
      // difference between the two cases.
      c.own_sync_queue(now, 1, ConvId{0x55}, kP, MessageId{0x66}, kP, 1, 5, {}, std::nullopt);
    });
  }
  net.run_for(5 * kSec);
  // The state of a queued copy is kept under an id derived from the message id, so looking up 0x66
  // itself would not find it.
  const Id16 rid = receipt_id(std::string("own\x01\x01", 5), MessageId{0x66});
  // B's copy reaches state 2 though A logged nothing, as the last check shows. The acknowledgement
  // therefore means received, not stored; without it B would keep owing A a copy that A will not
  // take.
  EXPECT_EQ(net.client(b).message_state(rid), 2);
  EXPECT_EQ(net.client(d).message_state(rid), 1);
  EXPECT_FALSE(net.client(a).tables().logs.contains(ConvId{0x55}));
}

TEST(ClientHistoryContainer, ExportWindowAndImportRules) {
  std::shared_ptr<MemStore> sa_ = device_store(0xa1, kRoot, signed_list(kRoot, 2, {kA, kB}));
  const ConvId c1 = direct_conv(kA, kP), c2 = direct_conv(kA, kX);
  const std::vector<Id32> m1 = kA < kP ? std::vector{kA, kP} : std::vector{kP, kA};
  const MessageId at{1}, older{2}, later{3}, other{4};
  const auto put_log = [&](const ConvId& c, const std::vector<Id32>& m, const MessageId& mid,
                           std::uint64_t counter, std::uint64_t t) {
    // ASSERT_TRUE returns from the lambda alone, which must therefore return void; the test itself
    // would go on.
    ASSERT_TRUE(sa_->put(log_key(c, kA, mid), chat_record(c, m, kA, mid, counter, t)));
  };
  // The window starts at 5,000 and includes that value: this entry goes in, the one at 4,999 stays
  // out, and the one at 6,000 makes the exported count 2.
  put_log(c1, m1, at, 1, 5'000);
  put_log(c1, m1, older, 2, 4'999);
  put_log(c2, {kA, kX}, later, 1, 6'000);
  ASSERT_TRUE(sa_->put(log_key(c2, kA, other), Bytes(20, 0x01)));  // not a Chat
  ASSERT_TRUE(sa_->put(k::key(k::kGroupName, ConvId{0x70}), bytes_of("theirs")));
  ASSERT_TRUE(sa_->put(k::meta("theme"), bytes_of("dark")));
  // Opened after the records are written, so the client starts with them.
  Client a = open_store(sa_);
  const Secret<32> key = key_of(0x44);
  auto exported = a.history_export(5'000, key);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->second, 2u);
  const Bytes& blob = exported->first;

  // C is both listed and revoked here, which sets up the refusal of a device that once belonged to
  // the account.
  auto sb = device_store(0xb1, std::nullopt, signed_list(kRoot, 3, {kA, kB, kC}, {kC}));
  // Both stores name the same group differently, to show that import keeps the value the receiver
  // already has.
  ASSERT_TRUE(sb->put(k::key(k::kGroupName, ConvId{0x70}), bytes_of("mine")));
  Client b = open_store(sb);
  b.tables().logs[c2];  // a log without members takes those of its first Chat
  struct Refusal {
    const char* name;
    Id32 source;
    Bytes blob;
    std::uint8_t key;
    BackupError error;
  };
  // The source is judged before the container is opened: the same ten bytes give WrongSecret from
  // B itself but BadBackup from A. A row with an unacceptable source and the right key still
  // reports WrongSecret.
  const Refusal refusals[] = {
      {"another key", kA, blob, 0x45, BackupError::WrongSecret},
      {"this device, not even opened", kB, Bytes(10), 0x44, BackupError::WrongSecret},
      {"a revoked device", kC, blob, 0x44, BackupError::WrongSecret},
      {"a device outside the account", kP, blob, 0x44, BackupError::WrongSecret},
      {"a damaged container", kA, Bytes(10), 0x44, BackupError::BadBackup},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(b.history_import(r.source, r.blob, key_of(r.key)), std::unexpected(r.error));
  }
  const auto counts = b.history_import(kA, blob, key);
  ASSERT_TRUE(counts);
  // The refusals above left nothing behind; otherwise some of these records would already be
  // present and the counts would be lower.
  EXPECT_EQ(*counts, (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_TRUE(sb->get(log_key(c1, kA, at)));
  EXPECT_FALSE(sb->get(log_key(c1, kA, older)));
  EXPECT_FALSE(sb->get(log_key(c2, kA, other)));
  EXPECT_EQ(b.tables().logs.at(c2).members(), (std::vector{kA, kX}));
  EXPECT_EQ(sb->get(k::key(k::kGroupName, ConvId{0x70})), bytes_of("mine"));
  // B had no such record, so A's is taken, unlike the group name.
  EXPECT_EQ(sb->get(k::meta("theme")), bytes_of("dark"));
  // Imported history is old news and must not surface as newly arrived messages.
  EXPECT_TRUE(events_of<ClientEvent::Message>(b).empty());
  // Importing the same container again adds nothing, so a repeated transfer does no harm.
  EXPECT_EQ(b.history_import(kA, blob, key), (std::pair<std::size_t, std::size_t>{0, 0}));

  // The backup opens under its own secret and holds the store.
  const BackupSecret secret{BackupSecret::Kind::Recovery, key_of(0x46)};
  const auto backup = a.backup_export(secret);
  ASSERT_TRUE(backup);
  const auto content = backup::open(*backup, secret);
  ASSERT_TRUE(content);
  const auto records = backup::parse_snapshot(content->view());
  ASSERT_TRUE(records);
  EXPECT_TRUE(std::any_of(records->begin(), records->end(),
                          [](const auto& r) { return r.key == k::kAccountList; }));
  EXPECT_EQ(a.history_fingerprint(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
}

}  // namespace
}  // namespace wxr::client::test

namespace wxr::client::test {
namespace {

// A and B are devices of one account, P a contact of A's only. What A sends and
// receives is copied to B with its delivery states; what B writes in A's
// conversation A sends to P on B's behalf, and B gets no copy of its own message.
TEST(ClientOwnCopies, SiblingSeesTheConversationAndSendsThroughIt) {
  SimNet net(47);
  const DeviceList list = signed_list(kRoot, 2, {kA, kB});
  auto sa = device_store(0xa1, kRoot, list);
  auto sb = device_store(0xb1, std::nullopt, list);
  // P has its own root and a list with just itself, so A and B treat it as a contact, not a
  // sibling.
  auto sp = device_store(0x31, 0x55, signed_list(0x55, 1, {kP}));
  befriend(*sa, kB, addr_of(3));
  befriend(*sb, kA, std::nullopt);
  befriend(*sa, kP, addr_of(4), 0x43);
  befriend(*sp, kA, std::nullopt, 0x43);
  const std::size_t a = net.add_client(addr_of(2), ClientConfig::defaults(), sa);
  const std::size_t b = net.add_client(addr_of(3), ClientConfig::defaults(), sb);
  const std::size_t p = net.add_client(addr_of(4), ClientConfig::defaults(), sp);
  net.run_for(10 * kSec);
  ASSERT_TRUE(linked(net, a, b));
  ASSERT_TRUE(net.client(a).conn_for(kP));
  const ConvId conv = direct_conv(kA, kP);
  // Counts Message events for one id at one client, so a duplicate shows as 2 and a missing copy
  // as 0.
  const auto messages_with = [&](std::size_t i, const MessageId& mid) {
    std::size_t n = 0;
    for (const auto& m : events_of<ClientEvent::Message>(net, i)) n += m.id == mid ? 1 : 0;
    return n;
  };

  std::optional<MessageId> out;
  net.post(a, [&](Client& c, std::uint64_t now) {
    // A starts the conversation, so its log gets members by hand. P and B are not set up this way;
    // A's message and its copy come first, which makes the order of the three sends matter.
    c.tables().logs[conv].set_members({kA, kP});
    out = c.send_message(now, conv, bytes_of("from A"));
  });
  net.run_for(5 * kSec);
  // The id is filled in by the posted call, so it must be checked before it is dereferenced below.
  ASSERT_TRUE(out);
  EXPECT_EQ(messages_with(p, *out), 1u);
  EXPECT_EQ(messages_with(b, *out), 1u) << "B gets a copy of A's message";
  EXPECT_EQ(net.client(b).message_state(*out), 2) << "and its delivery";

  std::optional<MessageId> reply;
  net.post(p, [&](Client& c, std::uint64_t now) {
    reply = c.send_message(now, conv, bytes_of("from P"));
  });
  net.run_for(5 * kSec);
  ASSERT_TRUE(reply);
  EXPECT_EQ(messages_with(b, *reply), 1u) << "B gets a copy of P's message";

  std::optional<MessageId> own;
  // B has no contact entry for P, so its message can reach P solely by way of A.
  net.post(b, [&](Client& c, std::uint64_t now) {
    own = c.send_message(now, conv, bytes_of("from B"));
  });
  net.run_for(5 * kSec);
  ASSERT_TRUE(own);
  EXPECT_EQ(messages_with(p, *own), 1u) << "A sent it to P on B's behalf";
  EXPECT_EQ(messages_with(b, *own), 0u) << "no copy back to the device that wrote it";
  // A passes the message on without raising a Message event for it.
  EXPECT_EQ(messages_with(a, *own), 0u);
}

}  // namespace
}  // namespace wxr::client::test
