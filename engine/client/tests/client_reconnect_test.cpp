// A device killed and started again on its old store and address: its first
// connections may lose to the contact's duplicate rules, and what it sent on them
// (a read mark made at once) still reaches the contact.
#include <gtest/gtest.h>

#include "client/tests/views_fixture.h"

namespace wxr::client::test {
namespace {

// The pair's two sides by identity: in a crossing the smaller one's dial survives.
struct Sides {
  std::size_t small, large;
  Id32 id_small, id_large;
};
Sides sides(const Pair& p) {
  if (p.ida < p.idb) return {p.a, p.b, p.ida, p.idb};
  return {p.b, p.a, p.idb, p.ida};
}

// Sends text from client `from` to `to` in their conversation.
MessageId send_from(Pair& p, std::size_t from, std::string_view text) {
  std::optional<MessageId> mid;
  p.job(from,
        [&](Client& c, std::uint64_t now) { mid = c.send_message(now, p.conv(), as_bytes(text)); });
  EXPECT_TRUE(mid);
  return mid.value_or(MessageId{});
}

// The larger side restarts while the smaller one still hears its old connection:
// the smaller side refuses the restarted side's new dial as a duplicate of the
// connection it dialled itself, and drops the read mark that went out on it. The
// mark is held again and arrives on the connection that follows.
TEST(ClientReconnect, ReadMarkSentOnARefusedDuplicateArrivesLater) {
  Pair p(71);
  p.connect();
  const Sides s = sides(p);
  ASSERT_TRUE(p.net.client(s.small).tables().conn_initiator.at(
      p.net.client(s.small).tables().connection_index.at(s.id_large)));
  const MessageId mid = send_from(p, s.small, "hello");
  ASSERT_EQ(p.net.client(s.large).entries(p.conv()).size(), 1u);

  p.net.restart(s.large);
  p.net.post(s.large, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), mid); });
  for (int i = 0; i < 100 && p.net.client(s.small).message_state(mid) != 3; ++i) {
    p.net.run_for(kSec / 10);
  }
  EXPECT_EQ(p.net.client(s.small).message_state(mid), 3);
  EXPECT_TRUE(p.connected());
  EXPECT_TRUE(p.net.client(s.large).tables().held_receipts.empty());
  // Held again when its first connection went, it was stored, and left the store once heard.
  EXPECT_TRUE(p.net.store(s.large)->keys(keys::kHeldReceipt).empty());
}

// A side restarts on its old address just after it last spoke, so its contact still
// hears the old connection as live. When the contact dialled that connection and is
// the smaller identity, the restarted side's dial loses a crossing to it; the old
// one stays silent from then on, and the next dial replaces it. Either way the
// contact is back within two seconds (not when the old connection falls quiet) and
// what it queued meanwhile arrives.
TEST(ClientReconnect, RestartOnTheOldAddressIsBackAtOnce) {
  for (const bool restart_large : {true, false}) {
    SCOPED_TRACE(restart_large ? "the larger side restarts" : "the smaller side restarts");
    Pair p(71);
    p.connect();
    const Sides s = sides(p);
    const std::size_t gone = restart_large ? s.large : s.small;
    const std::size_t stays = restart_large ? s.small : s.large;
    const Id32 gone_id = restart_large ? s.id_large : s.id_small;
    const std::uint64_t old_conn = p.net.client(stays).tables().connection_index.at(gone_id);
    // The contact dialled the live connection: the case a crossing rule would keep.
    ASSERT_TRUE(p.net.client(s.small).tables().conn_initiator.at(
        p.net.client(s.small).tables().connection_index.at(s.id_large)));

    p.net.post(gone, [&](Client& c, std::uint64_t now) {
      (void)c.send_message(now, p.conv(), as_bytes(std::string_view("last word")));
    });
    p.net.run_for(kSec / 10);
    p.net.restart(gone);
    std::optional<MessageId> mid;
    p.net.post(stays, [&](Client& c, std::uint64_t now) {
      mid = c.send_message(now, p.conv(), as_bytes(std::string_view("while you were gone")));
    });
    const auto arrived = [&] {
      const std::vector<Entry> got = p.net.client(gone).entries(p.conv());
      return mid && std::any_of(got.begin(), got.end(),
                                [&](const Entry& e) { return e.message_id == *mid; });
    };
    for (int i = 0; i < 20 && !arrived(); ++i) p.net.run_for(kSec / 10);
    EXPECT_TRUE(arrived());
    EXPECT_TRUE(p.connected());
    EXPECT_NE(p.net.client(stays).tables().connection_index.at(gone_id), old_conn);
  }
}

// A restarts its dial toward B at the moment B comes back and dials A: each side's
// first session loses to the other's dial on one side. What went out on the losing
// one, the read mark among it, is sent again on the survivor.
TEST(ClientReconnect, ReadMarkSurvivesCrossingDialsAfterARestart) {
  for (std::uint64_t seed = 701; seed <= 706; ++seed) {
    SCOPED_TRACE(seed);
    Pair p(seed);
    p.connect();
    const MessageId mid = p.send("before");
    p.net.run_for(5 * kSec);
    p.net.stop(p.b);
    // B's silence makes A's connection dead after 20 s, when A dials again.
    p.net.run_for(20 * kSec);
    p.net.restart(p.b);
    p.net.post(p.b, [&](Client& c, std::uint64_t) { c.mark_read(p.conv(), mid); });
    for (int i = 0; i < 100 && p.ca().message_state(mid) != 3; ++i) p.net.run_for(kSec / 10);
    EXPECT_EQ(p.ca().message_state(mid), 3);
    EXPECT_TRUE(p.connected());
  }
}

// A quitting client closes every connection itself: the contact learns at once,
// not when its idle timeout runs out many seconds later.
TEST(ClientReconnect, QuittingTellsTheContactAtOnce) {
  Pair p(72);
  p.connect();
  const std::size_t seen = p.net.client_events(p.b).size();
  p.net.post(p.a, [](Client& c, std::uint64_t now) { c.close_all(now); });
  p.net.run_for(kSec / 5);
  const auto& evs = p.net.client_events(p.b);
  const bool told = std::any_of(evs.begin() + static_cast<std::ptrdiff_t>(seen), evs.end(),
                                [&](const ClientEvent& e) {
                                  const auto* d = std::get_if<ClientEvent::Disconnected>(&e.v);
                                  return d && d->identity == p.ida;
                                });
  EXPECT_TRUE(told);
  EXPECT_TRUE(p.ca().tables().conn_states.empty());
}

}  // namespace
}  // namespace wxr::client::test
