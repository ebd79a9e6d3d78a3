// Onion routing at the client: the stored mode, Ad announcements, messages and
// receipts over a route through a contact's mix, what a cell may deliver, and the
// cover tick that rides on keep-alives. Three contacts connect in SimNet.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using testing::SimNet;

constexpr std::uint64_t kSec = 1'000'000;
const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);
const SocketAddr kC = SocketAddr::v4({10, 0, 0, 4}, 4000);

Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

template <class T>
std::vector<T> seen(const SimNet& net, std::size_t i) {
  std::vector<T> out;
  for (const ClientEvent& e : net.client_events(i))
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  return out;
}

TEST(ClientOnion, ModeWordIsStoredAndReadBack) {
  struct Case {
    onion::Mode mode;
    std::string_view word;
  };
  const auto store = opened_store();
  for (const Case c : {Case{onion::Mode::Maksimal, "maksimal"}, Case{onion::Mode::Off, "off"},
                       Case{onion::Mode::Seimbang, "seimbang"}}) {
    SCOPED_TRACE(c.word);
    {
      auto cl = open_on(store);
      ASSERT_TRUE(cl);
      EXPECT_TRUE(cl->set_onion_mode(kNow, c.mode));
      EXPECT_EQ(cl->onion().mode(), c.mode);
      // The scheduler starts again: a 240 s tick from now.
      EXPECT_EQ(cl->onion().scheduler().interval, 240.0);
      EXPECT_EQ(cl->onion().scheduler().next_tick, kNow / 1e6 + 240.0);
    }
    EXPECT_EQ(store->get(k::kOnionMode), bytes_of(c.word));
    auto again = open_on(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->onion().mode(), c.mode);
  }
  // Any other text leaves the mode the router starts with.
  put(*store, k::kOnionMode, "MAKSIMAL");
  EXPECT_EQ(open_on(store)->onion().mode(), onion::Mode::Seimbang);
}

// A store whose writes of the mode fail.
class RefusingStore final : public Store {
 public:
  explicit RefusingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override {
    return inner_->get(key);
  }
  StoreStatus put(std::string_view key, ByteView value) override {
    if (key == k::kOnionMode) return std::unexpected(StoreError::Io);
    return inner_->put(key, value);
  }
  StoreStatus del(std::string_view key) override { return inner_->del(key); }
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_->keys(prefix);
  }
  StoreStatus sync() override { return inner_->sync(); }
  [[nodiscard]] bool rollback_detected() const override { return inner_->rollback_detected(); }

 private:
  std::shared_ptr<Store> inner_;
};

TEST(ClientOnion, FailedModeWriteIsReturnedAndTheModeHoldsForTheRun) {
  const auto store = opened_store();
  auto cl = Client::open(std::make_unique<RefusingStore>(store), ClientConfig::defaults(),
                         testing::seeded_random(1));
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->set_onion_mode(kNow, onion::Mode::Off), std::unexpected(StoreError::Io));
  EXPECT_EQ(cl->onion().mode(), onion::Mode::Off);
  EXPECT_FALSE(store->get(k::kOnionMode));
}

// A, B and C are contacts of one another and connect directly; each device is on
// full power, so its Ad offers relaying.
struct Mesh {
  SimNet net;
  std::size_t a, b, c;
  Id32 ida, idb, idc;

  explicit Mesh(std::uint64_t seed) : net(seed) {
    a = net.add_client(kA);
    b = net.add_client(kB);
    c = net.add_client(kC);
    ida = net.client(a).id();
    idb = net.client(b).id();
    idc = net.client(c).id();
    const std::tuple<std::size_t, Id32, SocketAddr> all[] = {
        {a, ida, kA}, {b, idb, kB}, {c, idc, kC}};
    for (const auto& [i, me, at_me] : all) {
      for (const auto& [j, peer, at] : all) {
        if (i == j) continue;
        ByteArray<32> secret{};
        secret.fill(static_cast<std::uint8_t>(0x10 + i + j));
        EXPECT_TRUE(net.store(i)->put(k::key(k::kContact, peer), secret));
        EXPECT_TRUE(net.store(i)->put(k::key(k::kPeerAddrs, peer), addr_record(at)));
      }
      net.restart(i);
      net.post(i, [](Client& cl, std::uint64_t) { cl.onion().set_power(true, true, false); });
    }
    net.run_for(15 * kSec);
    for (const std::size_t i : {a, b, c}) {
      EXPECT_EQ(net.client(i).online_ids().size(), 2u);
      net.post(i, [](Client& cl, std::uint64_t) { cl.announce_ad(); });
    }
    net.run_for(2 * kSec);
  }

  Client& cl(std::size_t i) { return net.client(i); }
  std::uint64_t conn(std::size_t i, const Id32& peer) {
    return cl(i).tables().connection_index.at(peer);
  }
  // Closes the A-C connection at both ends and keeps them from dialling again.
  void part_a_and_c() {
    net.cut(kA, kC);
    for (const auto& [i, peer] : {std::pair{a, idc}, std::pair{c, ida}}) {
      net.post(i, [this, i, peer](Client& x, std::uint64_t) {
        x.tables().pending_closes.push_back({0, conn(i, peer)});
      });
    }
    net.run_for(10 * kSec);
  }
  MessageId send(std::string_view text) {
    std::optional<MessageId> mid;
    net.post(a, [&, text](Client& x, std::uint64_t now) {
      const ConvId conv = direct_conv(ida, idc);
      x.tables().logs[conv].set_members({ida, idc});
      mid = x.send_message(now, conv, as_bytes(text));
    });
    net.run_for(10 * kSec);
    EXPECT_TRUE(mid);
    return mid.value_or(MessageId{});
  }
  // Datagrams client i sent in the instant after a job.
  std::size_t sent_by(std::size_t i, udp::Job<Client> job) {
    const std::size_t before = net.trace().size();
    net.post(i, std::move(job));
    net.run_for(1);
    const std::string from = net.address(i).to_string() + " > ";
    return static_cast<std::size_t>(
        std::count_if(net.trace().begin() + static_cast<std::ptrdiff_t>(before), net.trace().end(),
                      [&](const std::string& l) { return l.find(from) != std::string::npos; }));
  }
};

TEST(ClientOnion, AdsReachOnlineContactsAndGoAgainOnlyWhenChanged) {
  Mesh m(61);
  for (const auto& [i, x, y] : {std::tuple{m.a, m.idb, m.idc}, std::tuple{m.b, m.ida, m.idc},
                                std::tuple{m.c, m.ida, m.idb}}) {
    for (const Id32& peer : {x, y}) {
      const onion::Ad* ad = m.cl(i).onion().ad_of(peer);
      ASSERT_TRUE(ad);
      EXPECT_TRUE(ad->relay);
      EXPECT_EQ(ad->links.size(), 2u);  // the advertiser's two relaying contacts
    }
  }
  EXPECT_EQ(m.sent_by(m.a,
                      [](Client& x, std::uint64_t) {
                        x.refresh_ad();
                        x.refresh_ad();
                      }),
            0u);
  EXPECT_GT(m.sent_by(m.a, [](Client& x, std::uint64_t) { x.announce_ad(); }), 0u);
}

TEST(ClientOnion, MessageTakesTheRouteThroughAContactAndItsReceiptTheReplyBlock) {
  Mesh m(62);
  // B relays with its own onion sending off.
  m.net.post(m.b,
             [](Client& x, std::uint64_t now) { (void)x.set_onion_mode(now, onion::Mode::Off); });
  m.part_a_and_c();
  ASSERT_FALSE(m.cl(m.a).tables().connection_index.contains(m.idc));
  ASSERT_TRUE(m.cl(m.a).has_onion_route(m.idc));
  const std::uint64_t relayed = m.cl(m.b).onion().cells_relayed();
  const MessageId mid = m.send("through B");
  const auto got = seen<ClientEvent::Message>(m.net, m.c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, m.ida);
  EXPECT_EQ(got[0].body, bytes_of("through B"));
  EXPECT_GT(m.cl(m.b).onion().cells_relayed(), relayed);
  // C answered through the reply block A's message brought: none is left.
  EXPECT_EQ(m.cl(m.c).onion().reply_blocks_from(m.ida), 0u);
  EXPECT_EQ(m.cl(m.c).onion().max_reply_blocks(), kReplyBlocksPerPeer);
  const auto st = seen<ClientEvent::Status>(m.net, m.a);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back().id, mid);
  EXPECT_EQ(st.back().state, 2);

  // A client in mode off still delivers what reaches it. Its receipts cannot
  // leave now, so A sends again and again, each time with a reply block: C keeps
  // the newest 8.
  m.net.post(m.c,
             [](Client& x, std::uint64_t now) { (void)x.set_onion_mode(now, onion::Mode::Off); });
  for (const char* text : {"while C is off", "and again", "once more"}) m.send(text);
  m.net.run_for(30 * kSec);
  EXPECT_EQ(seen<ClientEvent::Message>(m.net, m.c).size(), 4u);
  EXPECT_EQ(m.cl(m.c).onion().reply_blocks_from(m.ida), kReplyBlocksPerPeer);

  // A sender whose Ad C no longer holds: nothing delivered, no reply block kept.
  m.net.post(m.c, [&](Client& x, std::uint64_t) {
    x.onion().forget_ad(m.ida);
    (void)x.onion().reply(m.ida, bytes_of("spent"));  // one block fewer, to see none come
  });
  m.send("unknown key");
  EXPECT_EQ(seen<ClientEvent::Message>(m.net, m.c).size(), 4u);
  EXPECT_EQ(m.cl(m.c).onion().reply_blocks_from(m.ida), kReplyBlocksPerPeer - 1);
}

// A cell B took before it restarted is refused after: the replay tags were kept
// in B's store at the timer pass and are back when B opens again.
TEST(ClientOnion, ACellTakenBeforeARestartIsRefusedAfterIt) {
  Mesh m(63);
  const onion::Ad* ad = m.cl(m.a).onion().ad_of(m.idb);
  ASSERT_TRUE(ad);
  const onion::Hop hop{onion::node_id_of(m.idb), ad->onion_key, 0};
  onion::OsRng rng;
  const Bytes cell = *onion::sphinx::create_cell(std::span(&hop, 1),
                                                 onion::FinalHop{onion::FinalHop::Deliver{}},
                                                 bytes_of("captured"), rng);
  // The tags B gains from the cell: one when it is new, none when refused.
  const auto take = [&] {
    std::size_t gained = 0;
    m.net.post(m.b, [&](Client& x, std::uint64_t now) {
      const std::size_t before = x.onion().mix().replay().size();
      x.on_onion_cell(now, cell);
      gained = x.onion().mix().replay().size() - before;
    });
    m.net.run_for(2 * kSec);
    return gained;
  };
  EXPECT_EQ(take(), 1u);
  EXPECT_EQ(take(), 0u);
  m.net.restart(m.b);
  m.net.run_for(2 * kSec);
  EXPECT_EQ(take(), 0u);
}

TEST(ClientOnion, DeliveryTakesOnlyTheKindsOnionSendingCarries) {
  const auto store = opened_store();
  auto cl = open_on(store);
  ASSERT_TRUE(cl);
  const Id32 peer = id32(0x21);
  Secret<32> s(ByteArray<32>{0x21});
  cl->install_contact(peer, s);
  const ConvId conv = direct_conv(cl->id(), peer);
  const Bytes chat = Envelope::encode(
      Envelope{envelope::Chat{conv, MessageId{1}, 1, 1000, {cl->id(), peer}, bytes_of("hi")}});
  const Bytes hello = Envelope::encode(
      Envelope{envelope::Hello{"n", std::nullopt, {}, {SocketAddr::v4({10, 1, 1, 1}, 9)}}});
  cl->deliver_onion(kNow, peer, hello);
  cl->deliver_onion(kNow, peer, Bytes{chat.begin(), chat.begin() + 1});
  EXPECT_FALSE(cl->tables().announced_addrs.contains(peer));
  EXPECT_TRUE(cl->events().empty());
  cl->deliver_onion(kNow, peer, chat);
  ASSERT_FALSE(cl->events().empty());
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Message>(cl->events().front().v));
  // A cell for a hop that is no connected contact goes nowhere.
  EXPECT_FALSE(cl->send_cell(onion::node_id_of(peer), Bytes(100, 1)));
}

// A keep-alive under a second keeps its fraction: cut to whole seconds it was 0.
TEST(ClientOnion, CoverIntervalKeepsAKeepAliveUnderASecond) {
  Mesh m(64);
  Client& a = m.cl(m.a);
  m.net.post(m.a, [&](Client& x, std::uint64_t) {
    x.node().conn_ref(m.conn(m.a, m.idb))->conn.set_keepalive_interval(300'000);
    x.node().conn_ref(m.conn(m.a, m.idc))->conn.set_keepalive_interval(25 * kSec);
  });
  m.net.run_for(2 * kSec);
  const onion::cover::CoverScheduler& sched = a.onion().scheduler();
  EXPECT_GT(sched.interval, 0.0);  // the keep-alive's own interval, under a second
  EXPECT_LT(sched.interval, 1.0);
  EXPECT_DOUBLE_EQ(sched.next_tick, sched.last_tick + sched.interval);
}

TEST(ClientOnion, CoverRidesOnKeepAlives) {
  Mesh m(63);
  Client& a = m.cl(m.a);
  const auto set_intervals = [&](std::uint64_t to_b, std::uint64_t to_c) {
    m.net.post(m.a, [&, to_b, to_c](Client& x, std::uint64_t) {
      x.node().conn_ref(m.conn(m.a, m.idb))->conn.set_keepalive_interval(to_b);
      x.node().conn_ref(m.conn(m.a, m.idc))->conn.set_keepalive_interval(to_c);
    });
  };
  // A keep-alive on either connection makes the scheduler tick at once and take
  // the shortest keep-alive interval.
  set_intervals(25 * kSec, 15 * kSec);
  const double before = a.onion().scheduler().last_tick;
  m.net.run_for(40 * kSec);
  EXPECT_GT(a.onion().scheduler().last_tick, before);
  EXPECT_EQ(a.onion().scheduler().interval, 15.0);
  EXPECT_EQ(a.onion().scheduler().next_tick, a.onion().scheduler().last_tick + 15.0);

  // Passes with no keep-alive since the last one, hours after the scheduler's
  // tick was due: balanced mode polls nothing, maximal mode polls its own timers.
  const auto tick_later = [&](std::uint64_t later) {
    m.net.post(m.a, [later](Client& x, std::uint64_t now) { x.onion_tick(now + later); });
    m.net.run_for(1);
  };
  const std::uint64_t hours = 2 * 3600 * kSec;
  const std::uint64_t cover = a.onion().cover_cells();
  double last = a.onion().scheduler().last_tick;
  tick_later(hours);
  EXPECT_EQ(a.onion().cover_cells(), cover);
  EXPECT_EQ(a.onion().scheduler().last_tick, last);
  m.net.post(m.a, [](Client& x, std::uint64_t now) {
    (void)x.set_onion_mode(now, onion::Mode::Maksimal);
  });
  m.net.run_for(1);
  tick_later(hours);
  EXPECT_GT(a.onion().cover_cells(), cover);
  EXPECT_GT(a.onion().scheduler().last_tick, last + 7000);
  // ... but only while an online contact's Ad offers relaying.
  for (const std::size_t i : {m.b, m.c}) {
    m.net.post(i, [](Client& x, std::uint64_t) {
      x.onion().set_power(false, true, false);
      x.announce_ad();
    });
  }
  m.net.run_for(kSec);
  ASSERT_FALSE(a.any_relay_ad_online());
  last = a.onion().scheduler().last_tick;
  tick_later(2 * hours);
  EXPECT_EQ(a.onion().scheduler().last_tick, last);
  // Mode off polls nothing, keep-alive or not.
  m.net.post(m.a, [&](Client& x, std::uint64_t now) {
    (void)x.set_onion_mode(now, onion::Mode::Off);
    x.node().conn_ref(m.conn(m.a, m.idb))->conn.ping_now();
  });
  m.net.run_for(1);
  last = a.onion().scheduler().last_tick;
  tick_later(0);
  EXPECT_EQ(a.onion().scheduler().last_tick, last);
}

}  // namespace
}  // namespace wxr::client::test
