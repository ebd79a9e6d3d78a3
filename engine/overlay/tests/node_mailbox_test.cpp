// Mailbox hosting at the node: cookies, quotas, serving from the host, reporting
// what the node does not serve, and sending through the own relay.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/wire.h"
#include "messaging/mailbox_host.h"
#include "store/store.h"
#include "overlay/forward.h"
#include "overlay/mailbox_service.h"
#include "overlay/testing/node_client.h"
#include "overlay/tests/node_net.h"
#include "transport/testing/net_engine.h"

namespace wxr {
namespace {

using mailbox::MbMsg;
using testing::kEpoch;
using testing::seeded_random;
using testing::test_identity;

SocketAddr at(const char* s) { return *SocketAddr::parse(s); }

Secret<32> shared_secret() {
  ByteArray<32> k{};
  k.fill(0x33);
  return Secret<32>(k);
}

mailbox::BoxKeys box_keys() { return mailbox::BoxKeys::derive(shared_secret(), {1}, {2}); }

mailbox::Item item(std::uint8_t n, std::uint64_t now) {
  mailbox::Item it;
  it.id.fill(n);
  it.expiry = now / 1'000'000 + 3600;
  it.sealed = Bytes(40, n);
  return it;
}

MbMsg deposit(const mailbox::BoxId& box, std::uint8_t n, std::uint64_t now) {
  return MbMsg{mailbox::Deposit{box, item(n, now)}};
}
MbMsg deposit_with(const mailbox::BoxId& box, std::uint8_t n, std::uint64_t now,
                   const mailbox::Cookie16& cookie) {
  return MbMsg{mailbox::DepositWithCookie{box, item(n, now), cookie}};
}
MbMsg fetch_with(std::uint64_t now, const mailbox::Cookie16& cookie) {
  MbMsg m = mailbox::BoxKeys::fetch_req(box_keys().fetch_key, now / 1'000'000, 16);
  std::get<mailbox::Fetch>(m.body).cookie = cookie;
  return m;
}

// One hosting node (the forwarding service with the mailbox service behind it).
struct Host {
  explicit Host(bool on = true, MailboxService::Limits limits = {}, Store* shared = nullptr)
      : store(shared ? *shared : own) {
    NodeConfig c;
    c.help_others = on;
    node = std::make_unique<Node>(c, test_identity(9), seeded_random(9));
    node->set_help_now(true);
    auto fwd = std::make_unique<ForwardService>(std::make_unique<RelayService>(seeded_random(19)),
                                                seeded_random(29));
    auto mb = std::make_unique<MailboxService>(std::make_unique<mailbox::MailboxHost>(store),
                                               limits, seeded_random(39));
    svc = mb.get();
    fwd->set_mailbox(std::move(mb));
    node->set_service(node::kind::kRelay, std::move(fwd));
  }

  // Hands msg for box from `from` to the node; the answer to `from`, if any.
  std::optional<MbMsg> ask(const SocketAddr& from, const mailbox::BoxId& box, const MbMsg& msg) {
    node->handle(now, from, mailbox_datagram(box, msg));
    std::optional<MbMsg> answer;
    while (auto t = node->poll_transmit(now)) {
      EXPECT_EQ(t->first, from);
      EXPECT_GT(t->second.size(), mbox::kHead);
      EXPECT_TRUE(std::equal(box.begin(), box.end(), t->second.begin() + 3));
      auto m = MbMsg::decode(ByteView(t->second).subspan(mbox::kHead));
      EXPECT_TRUE(m);
      if (m) answer = std::move(*m);
    }
    return answer;
  }
  // The cookie a deposit without cookie gets.
  mailbox::Cookie16 cookie_for(const SocketAddr& from) {
    auto a = ask(from, box_keys().box_id, deposit(box_keys().box_id, 0, now));
    EXPECT_TRUE(a && a->kind() == 10);
    return a ? std::get<mailbox::CookieMsg>(a->body).cookie : mailbox::Cookie16{};
  }
  std::vector<NodeEvent::Mailbox> reported() {
    std::vector<NodeEvent::Mailbox> out;
    while (auto e = node->poll_event()) {
      if (auto* m = std::get_if<NodeEvent::Mailbox>(&e->v)) out.push_back(std::move(*m));
    }
    return out;
  }

  MemStore own;
  Store& store;
  std::unique_ptr<Node> node;
  MailboxService* svc = nullptr;
  std::uint64_t now = kEpoch;
};

const SocketAddr kAlice = at("203.0.113.5:5000");
const SocketAddr kBob = at("198.51.100.9:7000");

TEST(NodeMailbox, DepositWithoutCookieAlwaysGetsACookieEvenWithAValidOne) {
  Host h;
  const auto box = box_keys().box_id;
  const auto cookie = h.cookie_for(kAlice);
  auto stored = h.ask(kAlice, box, deposit_with(box, 1, h.now, cookie));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->kind(), 2);
  EXPECT_EQ(std::get<mailbox::DepositReply>(stored->body).status, mailbox::DepositStatus::Stored);
  // The address holds a valid cookie now; a deposit without one is still only answered.
  auto again = h.ask(kAlice, box, deposit(box, 2, h.now));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), 10);
  EXPECT_EQ(h.svc->host().item_count(), 1u);
  // Served with the sender's address as depositor.
  const auto* b = h.svc->host().box(box);
  ASSERT_TRUE(b && b->creator);
  EXPECT_EQ(*b->creator, mailbox::ip_key(kAlice));
}

TEST(NodeMailbox, BadCookiesGetTheCookieAnswer) {
  Host h;
  const auto box = box_keys().box_id;
  const auto bobs = h.cookie_for(kBob);
  mailbox::Cookie16 zero{};
  for (const MbMsg& m : {deposit_with(box, 1, h.now, zero), deposit_with(box, 1, h.now, bobs),
                         fetch_with(h.now, zero), fetch_with(h.now, bobs)}) {
    auto a = h.ask(kAlice, box, m);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind(), 10) << "kind " << int(m.kind());
  }
  EXPECT_EQ(h.svc->host().item_count(), 0u);
  EXPECT_TRUE(h.reported().empty());
}

TEST(NodeMailbox, FetchReturnsWhatWasDepositedAndSurvivesARestart) {
  auto h = std::make_unique<Host>();
  const auto box = box_keys().box_id;
  const auto ac = h->cookie_for(kAlice);
  ASSERT_EQ(h->ask(kAlice, box, deposit_with(box, 7, h->now, ac))->kind(), 2);

  // The hosting engine restarts over the same store.
  MemStore kept;
  for (const auto& k : h->store.keys("")) ASSERT_TRUE(kept.put(k, *h->store.get(k)));
  h.reset();
  Host again(true, {}, &kept);
  const auto bc = again.cookie_for(kBob);
  auto got = again.ask(kBob, box, fetch_with(again.now, bc));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind(), 4);
  const auto& items = std::get<mailbox::Items>(got->body).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], item(7, again.now));
}

TEST(NodeMailbox, TheRequestOverTheHourlyCountIsDropped) {
  Host h;
  const auto box = box_keys().box_id;
  for (std::uint32_t i = 0; i < mbox::kPerHour; ++i) {
    ASSERT_TRUE(h.ask(kAlice, box, deposit(box, 1, h.now))) << i;
  }
  EXPECT_FALSE(h.ask(kAlice, box, deposit(box, 1, h.now)));  // the 2,001st
  EXPECT_TRUE(h.ask(kBob, box, deposit(box, 1, h.now)));
  EXPECT_EQ(h.svc->counters().over_rate, 1u);
  // IPv6 senders count by their /64.
  const SocketAddr v6a = at("[2001:db8:1:2::1]:5000");
  for (std::uint32_t i = 0; i < mbox::kPerHour; ++i) (void)h.ask(v6a, box, deposit(box, 1, h.now));
  EXPECT_FALSE(h.ask(at("[2001:db8:1:2::ffff]:6000"), box, deposit(box, 1, h.now)));
  EXPECT_TRUE(h.ask(at("[2001:db8:1:3::1]:5000"), box, deposit(box, 1, h.now)));
  // The next clock hour starts the count again.
  h.now = (h.now / mbox::kHourUs + 1) * mbox::kHourUs;
  EXPECT_TRUE(h.ask(kAlice, box, deposit(box, 1, h.now)));
}

TEST(NodeMailbox, CounterTableIsPrunedPastItsBoundAndCapped) {
  Host h;
  const auto box = box_keys().box_id;
  auto sender = [](std::uint32_t i) {
    return SocketAddr::v4({10, static_cast<std::uint8_t>(i >> 16),
                           static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                          4000);
  };
  for (std::uint32_t i = 0; i < mbox::kPruneAt; ++i)
    (void)h.ask(sender(i), box, deposit(box, 1, h.now));
  EXPECT_EQ(h.svc->counter_count(), mbox::kPruneAt);
  h.now += mbox::kHourUs;
  (void)h.ask(sender(100'000), box, deposit(box, 1, h.now));
  EXPECT_EQ(h.svc->counter_count(), mbox::kPruneAt + 1) << "at the bound nothing is pruned";
  (void)h.ask(sender(100'001), box, deposit(box, 1, h.now));
  EXPECT_EQ(h.svc->counter_count(), 2u) << "one past it the other hours go";

  // Counters of the current hour are kept; past the cap new senders wait for the hour.
  Host small(true, {.per_hour = mbox::kPerHour, .prune_at = 4, .max_counters = 8});
  for (std::uint32_t i = 0; i < 8; ++i)
    EXPECT_TRUE(small.ask(sender(i), box, deposit(box, 1, small.now)));
  EXPECT_FALSE(small.ask(sender(8), box, deposit(box, 1, small.now)));
  EXPECT_TRUE(small.ask(sender(3), box, deposit(box, 1, small.now)));
  small.now += mbox::kHourUs;
  EXPECT_TRUE(small.ask(sender(8), box, deposit(box, 1, small.now)));
  EXPECT_EQ(small.svc->counter_count(), 1u);
}

TEST(NodeMailbox, WithTheServiceOffMessagesAreReported) {
  Host h(/*on=*/false);
  const auto box = box_keys().box_id;
  EXPECT_FALSE(h.ask(kAlice, box, deposit(box, 1, h.now)));
  auto r = h.reported();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].from, kAlice);
  EXPECT_EQ(r[0].box, box);
  EXPECT_EQ(r[0].msg, deposit(box, 1, h.now));
  // Garbage after the box id is dropped, not reported.
  Bytes bad = mailbox_datagram(box, deposit(box, 1, h.now));
  bad.push_back(0);
  h.node->handle(h.now, kAlice, bad);
  EXPECT_TRUE(h.reported().empty());
}

TEST(NodeMailbox, WithTheServiceOnRepliesToOwnRequestsAreReported) {
  Host h;
  const auto box = box_keys().box_id;
  mailbox::Cookie16 c{};
  c.fill(5);
  const MbMsg replies[] = {MbMsg{mailbox::CookieMsg{c}},
                           MbMsg{mailbox::DepositReply{{}, mailbox::DepositStatus::Stored}},
                           MbMsg{mailbox::Items{{item(3, h.now)}}}};
  for (const MbMsg& m : replies) {
    EXPECT_FALSE(h.ask(kBob, box, m));
    auto r = h.reported();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].msg, m);
    EXPECT_EQ(r[0].from, kBob);
  }
}

TEST(NodeMailbox, MailboxSendGoesThroughTheOwnRelayUnlessItIsTheHost) {
  Node n(NodeConfig{}, test_identity(1), seeded_random(1));
  const auto box = box_keys().box_id;
  const MbMsg m = deposit(box, 1, kEpoch);
  const SocketAddr host = at("192.0.2.10:7000");
  const SocketAddr relay = at("192.0.2.20:7000");
  struct Case {
    std::optional<SocketAddr> my_relay;
    SocketAddr to;
    bool wrapped;
  } cases[] = {{std::nullopt, host, false}, {relay, relay, true}, {host, host, false}};
  for (const auto& c : cases) {
    ByteArray<32> token{};
    token.fill(0x77);
    n.set_my_relay(c.my_relay, token);
    n.mailbox_send(host, box, m);
    auto t = n.poll_transmit(kEpoch);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first, c.to);
    if (c.wrapped) {
      wire::Writer w = wire::prefix(node::kind::kRelay);
      w.put_u8(forward::sub::kRequest).put(token);
      addr::write_addr(w, host);
      w.put(mailbox_datagram(box, m));
      EXPECT_EQ(t->second, std::move(w).finish());
    } else {
      EXPECT_EQ(t->second, mailbox_datagram(box, m));
    }
  }
}

// ---------------------------------------------------------------------------------
// End to end: three engines, each a node driven by its own network task on loopback.

using NodeEngine = testing::NetEngine<testing::NodeClient>;

std::unique_ptr<NodeEngine> mailbox_engine(std::uint8_t n, Store* hosted, std::uint16_t port = 0) {
  NodeConfig c;
  c.help_others = hosted != nullptr;
  Node node(c, test_identity(n), seeded_random(n));
  node.set_help_now(true);
  auto fwd = std::make_unique<ForwardService>(std::make_unique<RelayService>(seeded_random(n + 50)),
                                              seeded_random(n + 60));
  if (hosted) {
    fwd->set_mailbox(
        std::make_unique<MailboxService>(std::make_unique<mailbox::MailboxHost>(*hosted),
                                         MailboxService::Limits{}, seeded_random(n + 70)));
  }
  node.set_service(node::kind::kRelay, std::move(fwd));
  return std::make_unique<NodeEngine>(std::make_unique<testing::NodeClient>(std::move(node)),
                                      udp::NetOptions{}, port);
}

// Sends msg for box to host from e and returns the mailbox message that comes back.
std::optional<MbMsg> exchange(NodeEngine& e, const SocketAddr& host, const mailbox::BoxId& box,
                              MbMsg msg) {
  e.call([&](testing::NodeClient& c, std::uint64_t) { c.node().mailbox_send(host, box, msg); });
  auto ev = e.next_event(
      [](const NodeEvent& x) { return std::holds_alternative<NodeEvent::Mailbox>(x.v); });
  if (!ev) return std::nullopt;
  return std::get<NodeEvent::Mailbox>(ev->v).msg;
}

TEST(NodeMailbox, DepositRestartFetchThroughNetworkTasks) {
  MemStore hosted;
  auto h = mailbox_engine(9, &hosted);
  auto a = mailbox_engine(1, nullptr);
  auto b = mailbox_engine(2, nullptr);
  const SocketAddr host = h->local4();
  const auto box = box_keys().box_id;
  const std::uint64_t now = now_us();

  // A deposits for B: first a cookie, then the deposit with it.
  auto c1 = exchange(*a, host, box, deposit(box, 4, now));
  ASSERT_TRUE(c1 && c1->kind() == 10);
  auto stored = exchange(*a, host, box,
                         deposit_with(box, 4, now, std::get<mailbox::CookieMsg>(c1->body).cookie));
  ASSERT_TRUE(stored && stored->kind() == 2);
  EXPECT_EQ(std::get<mailbox::DepositReply>(stored->body).status, mailbox::DepositStatus::Stored);

  // H restarts on the same port and store.
  h.reset();
  h = mailbox_engine(9, &hosted, host.port);
  ASSERT_EQ(h->local4(), host);

  // B fetches: a cookie first (the fetch without one is refused), then the items.
  auto c2 = exchange(*b, host, box, fetch_with(now_us(), {}));
  ASSERT_TRUE(c2 && c2->kind() == 10);
  auto items =
      exchange(*b, host, box, fetch_with(now_us(), std::get<mailbox::CookieMsg>(c2->body).cookie));
  ASSERT_TRUE(items && items->kind() == 4);
  const auto& got = std::get<mailbox::Items>(items->body).items;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], item(4, now));
}

}  // namespace
}  // namespace wxr
