// The order messages leave in when some of them were tried more often than
// others: a contact away while they were sent, back on a fresh start.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "client/tests/views_fixture.h"

namespace wxr::client::test {
namespace {

// The places in sent of the messages client i was shown, in the order it was
// shown them (-1 for one never sent).
std::vector<int> shown(Pair& p, std::size_t i, const std::vector<MessageId>& sent) {
  std::vector<int> places;
  for (const ClientEvent& e : p.net.client_events(i)) {
    if (const auto* m = std::get_if<ClientEvent::Message>(&e.v)) {
      const auto at = std::find(sent.begin(), sent.end(), m->id);
      places.push_back(at == sent.end() ? -1 : static_cast<int>(at - sent.begin()));
    }
  }
  return places;
}

// A keeps sending while B is away (killed, its old connection not yet given up),
// so the earlier messages are tried more often than the later ones and their
// next tries fall later. B comes back on its store; whatever of the first sends
// it cannot use, the messages still reach it in the order they were written.
TEST(ClientSendOrder, QueuedWhileAwayArriveInOrderOnSimNet) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Pair p(seed);
    p.connect();
    p.net.stop(p.b);
    std::vector<MessageId> sent;
    for (int i = 0; i < 24; ++i) {
      p.net.post(p.a, [&, i](Client& c, std::uint64_t now) {
        const std::string body = "while away " + std::to_string(i);
        if (auto mid = c.send_message(now, p.conv(), as_bytes(std::string_view(body)))) {
          sent.push_back(*mid);
        }
      });
      p.net.run_for(kSec / 4);
    }
    ASSERT_EQ(sent.size(), 24u);
    p.net.run_for(2 * kSec);
    // B was killed before it kept A's latest session: what A seals under it is
    // lost until the two agree on a new one.
    for (const std::string& key : p.net.store(p.b)->keys("rat/")) (void)p.net.store(p.b)->del(key);
    p.net.restart(p.b);
    for (int i = 0; i < 600 && shown(p, p.b, sent).size() < sent.size(); ++i) {
      p.net.run_for(kSec / 10);
    }
    std::vector<int> in_order(sent.size());
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(shown(p, p.b, sent), in_order);
  }
}

// Messages sent one after another on a live connection, none answered yet, each
// go out once: the earlier ones are ahead in the same stream, not overtaken.
TEST(ClientSendOrder, MessagesInFlightOnALiveConnectionLeaveOnce) {
  Pair p(7);
  p.connect();
  std::vector<MessageId> sent;
  std::vector<std::uint32_t> attempts;
  p.net.post(p.a, [&](Client& c, std::uint64_t now) {
    for (int i = 0; i < 8; ++i) {
      const std::string body = "in flight " + std::to_string(i);
      if (auto mid = c.send_message(now, p.conv(), as_bytes(std::string_view(body)))) {
        sent.push_back(*mid);
      }
    }
    for (const MessageId& mid : sent) {
      const OutItem* item = c.outbox().find(mid, p.idb);
      attempts.push_back(item ? item->attempts : 0);
    }
  });
  p.net.run_for(kSec / 10);
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(attempts, std::vector<std::uint32_t>(8, 1));
  for (int i = 0; i < 100 && shown(p, p.b, sent).size() < sent.size(); ++i) p.net.run_for(kSec / 10);
  std::vector<int> in_order(sent.size());
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(shown(p, p.b, sent), in_order);
}

}  // namespace
}  // namespace wxr::client::test
