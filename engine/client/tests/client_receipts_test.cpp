// Receipts made while the author is unreachable reach it as soon as the two are
// connected again, not only through its mailbox; copies arriving twice change
// nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/tests/views_fixture.h"

namespace wxr::client::test {
namespace {

std::size_t statuses(const testing::SimNet& net, std::size_t i, const MessageId& mid,
                     std::uint8_t state) {
  const auto st = events_of<ClientEvent::Status>(net, i);
  return static_cast<std::size_t>(std::count_if(
      st.begin(), st.end(), [&](const auto& s) { return s.id == mid && s.state == state; }));
}

// The receipt records of a client's store.
std::vector<std::string> receipt_records(const Pair& p, std::size_t i) {
  return p.net.store(i)->keys(keys::kHeldReceipt);
}

// B reads A's message after a restart, before it is connected to A again; there
// is no mailbox holder, so only the connection can carry the receipt.
TEST(ClientReceipts, ReadMarkMadeWhileApartArrivesOnReconnect) {
  Pair p(61);
  p.connect();
  const MessageId mid = p.send("while you were out");
  p.net.run_for(2 * kSec);
  ASSERT_EQ(p.cb().entries(p.conv()).size(), 1u);
  ASSERT_EQ(p.ca().message_state(mid), 2);

  p.net.cut(kAddrA, kAddrB);
  p.net.restart(p.b);
  p.net.run_for(2 * kSec);
  ASSERT_FALSE(p.cb().tables().connection_index.contains(p.ida));
  p.job(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), mid); });
  EXPECT_EQ(p.cb().tables().held_receipts.at(p.ida).size(), 1u);
  p.net.run_for(10 * kSec);
  EXPECT_EQ(p.ca().message_state(mid), 2);  // nothing reaches A while the link is cut

  p.net.cut(kAddrA, kAddrB, false);
  // Both must see the new connection; A's old one may linger until it times out.
  for (int s = 0; s < 600 && !p.connected(); ++s) {
    p.net.run_for(kSec);
  }
  ASSERT_TRUE(p.connected());
  p.net.run_for(3 * kSec);
  EXPECT_EQ(p.ca().message_state(mid), 3);
  EXPECT_EQ(statuses(p.net, p.a, mid, 3), 1u);
  EXPECT_TRUE(p.cb().tables().held_receipts.empty());
  EXPECT_TRUE(receipt_records(p, p.b).empty());
}

// The held receipt lives in the store: B restarts twice while apart, and the read
// mark still reaches A on the next connection (there is no mailbox holder), after
// which B keeps no record of it.
TEST(ClientReceipts, HeldReceiptSurvivesRestartsAndLeavesTheStoreOnceHeard) {
  Pair p(64);
  p.connect();
  const MessageId mid = p.send("read me later");
  p.net.run_for(2 * kSec);
  ASSERT_EQ(p.ca().message_state(mid), 2);

  p.net.cut(kAddrA, kAddrB);
  p.net.restart(p.b);
  p.net.run_for(2 * kSec);
  ASSERT_FALSE(p.cb().tables().connection_index.contains(p.ida));
  p.job(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), mid); });
  EXPECT_EQ(receipt_records(p, p.b).size(), 1u);
  for (int r = 0; r < 2; ++r) {
    p.net.stop(p.b);
    p.net.run_for(2 * kSec);
    p.net.restart(p.b);
    p.net.run_for(2 * kSec);
    EXPECT_EQ(receipt_records(p, p.b).size(), 1u) << "restart " << r;
    const auto held = p.cb().tables().held_receipts.find(p.ida);
    EXPECT_TRUE(held != p.cb().tables().held_receipts.end() && held->second.size() == 1u);
  }
  EXPECT_EQ(p.ca().message_state(mid), 2);

  p.net.cut(kAddrA, kAddrB, false);
  for (int s = 0; s < 600 && !p.connected(); ++s) p.net.run_for(kSec);
  ASSERT_TRUE(p.connected());
  for (int i = 0; i < 100 && p.ca().message_state(mid) != 3; ++i) p.net.run_for(kSec / 10);
  EXPECT_EQ(p.ca().message_state(mid), 3);
  EXPECT_EQ(statuses(p.net, p.a, mid, 3), 1u);
  p.net.run_for(3 * kSec);
  EXPECT_TRUE(p.cb().tables().held_receipts.empty());
  EXPECT_TRUE(receipt_records(p, p.b).empty());
}

// A receipt the connection takes at once is not held; the same receipt made twice
// while apart is held once.
TEST(ClientReceipts, OnlyUnsentReceiptsAreHeldAndOnlyOnce) {
  Pair p(62);
  p.connect();
  const MessageId mid = p.send("one");
  p.net.run_for(2 * kSec);
  p.job(p.b, [&](Client& c, std::uint64_t) {
    c.send_or_deposit(p.ida, receipt_id("dlv", mid), Envelope{envelope::Delivered{mid}});
  });
  EXPECT_TRUE(p.cb().tables().held_receipts.empty());

  p.net.cut(kAddrA, kAddrB);
  p.net.restart(p.b);
  p.net.run_for(2 * kSec);
  ASSERT_FALSE(p.cb().tables().connection_index.contains(p.ida));
  p.job(p.b, [&](Client& c, std::uint64_t) {
    c.mark_read(p.conv(), mid);
    c.mark_read(p.conv(), mid);
  });
  EXPECT_EQ(p.cb().tables().held_receipts.at(p.ida).size(), 1u);
  EXPECT_EQ(receipt_records(p, p.b).size(), 1u);
}

// The mailbox copy of a receipt that already came directly, or a late delivery
// receipt, neither repeats the status nor moves it back.
TEST(ClientReceipts, SecondCopiesOfReceiptsChangeNothing) {
  Pair p(63);
  p.connect();
  const MessageId mid = p.send("one");
  p.net.run_for(2 * kSec);
  p.job(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), mid); });
  p.net.run_for(2 * kSec);
  ASSERT_EQ(p.ca().message_state(mid), 3);
  ASSERT_EQ(statuses(p.net, p.a, mid, 2), 1u);
  ASSERT_EQ(statuses(p.net, p.a, mid, 3), 1u);
  p.job(p.a, [&](Client& c, std::uint64_t now) {
    c.on_envelope(now, p.idb, Envelope{envelope::Read{mid}});
    c.on_envelope(now, p.idb, Envelope{envelope::Delivered{mid}});
  });
  EXPECT_EQ(p.ca().message_state(mid), 3);
  EXPECT_EQ(statuses(p.net, p.a, mid, 2), 1u);
  EXPECT_EQ(statuses(p.net, p.a, mid, 3), 1u);
}

}  // namespace
}  // namespace wxr::client::test
