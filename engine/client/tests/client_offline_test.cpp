// Offline mailboxes at one client: holder choice, deposits, retransmission and
// give-up, cookies, replies, fetches, the clock offset and the kept first seals.
// The client runs alone; DHT relays answer from in-process DHTs, and every
// mailbox datagram it sends is caught and decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "client/offline.h"
#include "client/store_keys.h"
#include "client/testing/relay_pool.h"
#include "client/testing/simnet.h"
#include "client/tests/client_fixture.h"
#include "client/tests/client_loopback.h"
#include "keys/blake3.h"
#include "messaging/mailbox.h"
#include "overlay/dht.h"
#include "overlay/mailbox_service.h"
#include "store/tests/temp_dir.h"
#include "transport/testing/net_engine.h"

namespace wxr::client::test {
namespace {

namespace k = client::keys;
using mailbox::BoxKeys;
using mailbox::MbMsg;

constexpr std::uint64_t kSec = 1'000'000;
const SocketAddr kSelf = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kConfigured = SocketAddr::v4({10, 0, 9, 9}, 7000);
const SocketAddr kAnnounced = SocketAddr::v4({10, 0, 8, 8}, 7000);

SocketAddr relay_addr(std::uint8_t i) { return SocketAddr::v4({10, 0, 1, i}, 5000); }

struct Sent {
  SocketAddr to;
  Id32 request{};
  MbMsg msg;
};

// One client with contacts, known DHT relays and a catch of its mailbox datagrams.
struct Desk {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  ClientConfig config;
  std::optional<Client> c;
  std::uint64_t now;
  testing::RelayPool pool{kSelf};
  std::vector<Sent> sent;
  std::uint64_t seed = 1;

  explicit Desk(ClientConfig cfg = ClientConfig::defaults(), std::uint64_t start = kNow)
      : config(std::move(cfg)), now(start) {
    open();
  }

  void open() {
    auto opened = open_on(store, config, seed++);
    ASSERT_TRUE(opened);
    c.emplace(std::move(*opened));
    c->start(now);
    drain();
  }
  // A restart: the same store, a fresh client; its relays are learnt again.
  void restart() {
    c.reset();
    open();
    if (!pool.addresses().empty()) learn(pool.addresses());
  }
  Client* operator->() { return &*c; }

  // A contact (stored, so it survives restarts) whose secret is fill repeated.
  Id32 befriend(std::uint8_t fill, bool revoked = false) {
    const Id32 peer = id32(fill);
    ByteArray<32> raw{};
    raw.fill(static_cast<std::uint8_t>(fill ^ 0x5a));
    EXPECT_TRUE(store->put(k::key(k::kContact, peer), raw));
    if (revoked) {
      EXPECT_TRUE(store->put(k::key(k::kRevoked, peer), raw));
    }
    Secret<32> s(raw);
    c->install_contact(peer, s);
    return peer;
  }
  Secret<32> secret_of(const Id32& peer) { return c->tables().contacts.at(peer).secret.clone(); }

  void add_relays(std::uint8_t n) {
    std::vector<SocketAddr> addrs;
    for (std::uint8_t i = 1; i <= n; ++i) {
      pool.add(relay_addr(i), i);
      addrs.push_back(relay_addr(i));
    }
    learn(addrs);
  }
  void learn(const std::vector<SocketAddr>& addrs) {
    c->dht_bootstrap(now, addrs);
    drain();
  }

  void drain() {
    while (auto out = c->poll_transmit(now)) route(out->first, out->second);
  }
  void route(const SocketAddr& to, const Bytes& d) {
    if (d.size() > mbox::kHead && d[0] == 1 && d[1] == node::kind::kRelay && d[2] == 4) {
      Sent s{to, {}, {}};
      std::copy_n(d.begin() + 3, 32, s.request.begin());
      auto msg = MbMsg::decode(ByteView(d).subspan(mbox::kHead));
      ASSERT_TRUE(msg);
      s.msg = std::move(*msg);
      sent.push_back(std::move(s));
      return;
    }
    (void)pool.route(*c, now, to, d);
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }

  void pass(std::uint64_t at) {
    now = at;
    c->on_timeout(now);
    drain();
  }
  void reply(const Sent& s, MbMsg msg) {
    c->offline().on_mailbox_reply(now, s.to, msg, s.request);
    drain();
  }

  // The one-to-one conversation with peer, made as session set-up makes it.
  ConvId conv_with(const Id32& peer) {
    const ConvId conv = direct_conv(c->id(), peer);
    c->tables().logs[conv].set_members({c->id(), peer});
    return conv;
  }
  MessageId send(const Id32& peer, std::string_view text) {
    const auto mid = c->send_message(now, conv_with(peer), as_bytes(text));
    EXPECT_TRUE(mid);
    drain();
    return mid.value_or(MessageId{});
  }
};

template <class T>
std::vector<const T*> bodies(const std::vector<Sent>& sent) {
  std::vector<const T*> out;
  for (const Sent& s : sent)
    if (const T* t = std::get_if<T>(&s.msg.body)) out.push_back(t);
  return out;
}

template <class T>
std::vector<T> events(Client& c) {
  std::vector<T> out;
  while (auto e = c.poll_event())
    if (T* t = std::get_if<T>(&e->v)) out.push_back(std::move(*t));
  return out;
}

std::vector<SocketAddr> ranked(const mailbox::BoxId& box, std::vector<SocketAddr> addrs) {
  std::stable_sort(addrs.begin(), addrs.end(), [&](const SocketAddr& a, const SocketAddr& b) {
    return holder_score(box, a) < holder_score(box, b);
  });
  return addrs;
}

std::string hex(ByteView b) { return hex_lower(b); }

std::vector<Sent> deposits(std::vector<Sent> sent) {
  std::erase_if(sent, [](const Sent& s) {
    return !std::holds_alternative<mailbox::Deposit>(s.msg.body) &&
           !std::holds_alternative<mailbox::DepositWithCookie>(s.msg.body);
  });
  return sent;
}

TEST(ClientMailbox, HolderScoreIsKeyedBlake3OverTheAddressText) {
  mailbox::BoxId box{};
  box.fill(0x01);
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  ByteArray<16> v6{};
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 1;
  const SocketAddr plain = SocketAddr::v4({1, 2, 3, 4}, 5);
  struct Case {
    SocketAddr addr;
    std::string text;
  };
  const Case cases[] = {
      {plain, "1.2.3.4:5"},
      {SocketAddr::v6(mapped, 5), "1.2.3.4:5"},
      {SocketAddr::v6(v6, 443, 0, 3), "[2001:db8::1]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(holder_text(c.addr), c.text);
    EXPECT_EQ(holder_score(box, c.addr),
              blake3::keyed_hash(box, as_bytes(std::string_view(c.text))));
  }
  // Pinned, so that every engine ranks one pool the same way.
  EXPECT_EQ(hex(holder_score(box, plain)),
            "5ec8c9ef8168f42bcdb83eb0066d14dcac50cc239f63f8360f12026cab8748eb");
}

TEST(ClientMailbox, HoldersOfDepositsAndFetches) {
  ClientConfig cfg = ClientConfig::defaults();
  cfg.relay = kConfigured;
  Desk d(cfg);
  d.add_relays(6);
  mailbox::BoxId box{};
  box.fill(0x33);
  std::vector<SocketAddr> pool;
  for (std::uint8_t i = 1; i <= 6; ++i) pool.push_back(relay_addr(i));
  const auto order = ranked(box, pool);
  const auto first = [&](std::size_t n) {
    return std::vector<SocketAddr>(order.begin(), order.begin() + n);
  };
  const auto with = [](SocketAddr head, std::vector<SocketAddr> tail) {
    tail.insert(tail.begin(), head);
    return tail;
  };
  // A deposit: the announced relay, then 4 DHT relays by rank; never the
  // configured relay by itself.
  EXPECT_EQ(d->offline().mb_holders(d.now, box, kAnnounced, 5, true), with(kAnnounced, first(4)));
  EXPECT_EQ(d->offline().mb_holders(d.now, box, std::nullopt, 5, true), first(5));
  // A fetch: the configured relay, then 3 DHT relays; an explicit address equal
  // to it is listed once.
  EXPECT_EQ(d->offline().mb_holders(d.now, box, std::nullopt, 4, false),
            with(kConfigured, first(3)));
  EXPECT_EQ(d->offline().mb_holders(d.now, box, kConfigured, 4, false),
            with(kConfigured, first(3)));
  // The configured relay counts when the DHT lists it.
  d.pool.add(kConfigured, 0x77);
  d.learn({kConfigured});
  pool.push_back(kConfigured);
  const auto order7 = ranked(box, pool);
  EXPECT_EQ(d->offline().mb_holders(d.now, box, std::nullopt, 5, true),
            std::vector<SocketAddr>(order7.begin(), order7.begin() + 5));
}

TEST(ClientMailbox, DepositsAreRefusedSilently) {
  struct Case {
    const char* name;
    std::size_t size;
    bool contact;
    bool revoked;
    bool ip_protect;
    std::uint8_t relays;
    bool sent;
  };
  const Case cases[] = {
      {"1,100 bytes", 1100, true, false, false, 3, true},
      {"1,101 bytes", 1101, true, false, false, 3, false},
      {"no contact", 10, false, false, false, 3, false},
      {"revoked", 10, true, true, false, 3, false},
      {"gate closed", 10, true, false, true, 3, false},
      {"no holder", 10, true, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = ClientConfig::defaults();
    cfg.ip_protect = c.ip_protect;
    Desk d(cfg);
    d.add_relays(c.relays);
    const Id32 peer = c.contact ? d.befriend(0x10, c.revoked) : id32(0x10);
    ASSERT_TRUE(d.store->put(k::key(k::kPeerToken, peer), bytes_of("tok")));
    (void)events<ClientEvent::Wake>(*d.c);
    const Id16 item{7};
    const MessageId mid{7};
    d->offline().deposit_mail(d.now, peer, item, Bytes(c.size, 0x01), MailMark{mid, peer});
    d.drain();
    const auto sent = d.take();
    EXPECT_EQ(!sent.empty(), c.sent);
    EXPECT_EQ(d->offline().tables().mb_inflight.size(), c.sent ? 3u : 0u);
    EXPECT_EQ(d->offline().tables().deposited.contains({mid, peer}), c.sent);
    EXPECT_EQ(events<ClientEvent::Wake>(*d.c).size(), c.sent ? 1u : 0u);
    EXPECT_EQ(d.store->get(k::mail_seal(peer, item)).has_value(), c.sent);
  }
}

TEST(ClientMailbox, SilentHolderIsRetriedThenGivenUpAndTheItemDepositedAgain) {
  Desk d;
  d.add_relays(1);
  const Id32 peer = d.befriend(0x10);
  const MessageId mid = d.send(peer, "hello");
  const std::uint64_t t0 = d.now;
  auto sent = d.take();
  ASSERT_EQ(bodies<mailbox::Deposit>(sent).size(), 1u);
  const Id32 request = sent[0].request;
  const Bytes first_seal = bodies<mailbox::Deposit>(sent)[0]->item.sealed;
  // Due again after 1, 4, 8, 16, 32, 32, 32 s: 8 sends in all.
  std::uint64_t at = t0;
  std::size_t sends = 1;
  for (const std::uint64_t wait : {1, 4, 8, 16, 32, 32, 32}) {
    d.pass(at + wait * kSec - 1);
    EXPECT_TRUE(deposits(d.take()).empty()) << wait;
    at += wait * kSec;
    d.pass(at);
    sent = deposits(d.take());
    ASSERT_EQ(sent.size(), 1u) << wait;
    EXPECT_EQ(sent[0].request, request);
    ++sends;
  }
  EXPECT_EQ(sends, 8u);
  EXPECT_TRUE(d->offline().tables().deposited.contains({mid, peer}));
  // The eighth due time (~157 s) gives it up; the same pass deposits the item
  // again, with the bytes sealed the first time.
  d.pass(at + 32 * kSec - 1);
  EXPECT_TRUE(deposits(d.take()).empty());
  d.pass(at + 32 * kSec);
  EXPECT_EQ(at + 32 * kSec - t0, 157 * kSec);
  sent = deposits(d.take());
  ASSERT_EQ(bodies<mailbox::Deposit>(sent).size(), 1u);
  EXPECT_NE(sent[0].request, request);
  EXPECT_EQ(bodies<mailbox::Deposit>(sent)[0]->item.sealed, first_seal);
  EXPECT_EQ(d->offline().tables().mb_inflight.size(), 1u);
}

TEST(ClientMailbox, CookiesAndDepositReplies) {
  Desk d;
  d.add_relays(2);
  const Id32 peer = d.befriend(0x10);
  const MessageId mid = d.send(peer, "hello");
  auto sent = d.take();
  ASSERT_EQ(sent.size(), 2u);
  (void)events<ClientEvent::Status>(*d.c);
  // Only the first holder's entry carries the mark.
  const bool first_marked = d->offline().tables().mb_inflight.at(sent[0].request).mark.has_value();
  const Sent marked = first_marked ? sent[0] : sent[1];
  EXPECT_FALSE(
      d->offline().tables().mb_inflight.at((first_marked ? sent[1] : sent[0]).request).mark);

  // A Cookie turns the deposit into a DepositWithCookie, resent once under its id.
  mailbox::Cookie16 cookie{};
  cookie.fill(0xc1);
  d.reply(marked, MbMsg{mailbox::CookieMsg{cookie}});
  sent = d.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, marked.request);
  const auto* dwc = std::get_if<mailbox::DepositWithCookie>(&sent[0].msg.body);
  ASSERT_TRUE(dwc);
  EXPECT_EQ(dwc->cookie, cookie);
  EXPECT_EQ(d->offline().tables().mb_inflight.at(marked.request).attempts, 1u);
  // The same cookie again changes nothing; a new one brings one resend.
  d.reply(marked, MbMsg{mailbox::CookieMsg{cookie}});
  EXPECT_TRUE(d.take().empty());
  mailbox::Cookie16 fresh{};
  fresh.fill(0xc2);
  d.reply(marked, MbMsg{mailbox::CookieMsg{fresh}});
  sent = d.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<mailbox::DepositWithCookie>(sent[0].msg.body).cookie, fresh);

  // Stored on the marked entry: one Status 1; a repeat finds no entry.
  d.reply(marked, MbMsg{mailbox::DepositReply{{}, mailbox::DepositStatus::Stored}});
  d.reply(marked, MbMsg{mailbox::DepositReply{{}, mailbox::DepositStatus::Stored}});
  const auto statuses = events<ClientEvent::Status>(*d.c);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].id, mid);
  EXPECT_EQ(statuses[0].state, 1);
  EXPECT_FALSE(d->offline().tables().mb_inflight.contains(marked.request));
  EXPECT_EQ(d->offline().tables().mb_inflight.size(), 1u);
}

TEST(ClientMailbox, RefusalKeepsTheMarkForTheRun) {
  Desk d;
  d.add_relays(1);
  const Id32 peer = d.befriend(0x10);
  const MessageId mid = d.send(peer, "hello");
  const auto sent = d.take();
  ASSERT_EQ(sent.size(), 1u);
  d.reply(sent[0], MbMsg{mailbox::DepositReply{{}, mailbox::DepositStatus::BoxFull}});
  EXPECT_TRUE(d->offline().tables().mb_inflight.empty());
  EXPECT_TRUE(events<ClientEvent::Status>(*d.c).empty());
  for (std::uint64_t i = 1; i <= 3; ++i) d.pass(d.now + 60 * kSec);
  EXPECT_TRUE(d->offline().tables().deposited.contains({mid, peer}));
  EXPECT_TRUE(deposits(d.take()).empty());
}

TEST(ClientMailbox, AtMostOneWakePerMinute) {
  Desk d;
  d.add_relays(1);
  const Id32 peer = d.befriend(0x10);
  ASSERT_TRUE(d.store->put(k::key(k::kPeerToken, peer), bytes_of("push")));
  std::size_t wakes = 0;
  for (int i = 0; i < 5; ++i) {
    d->offline().deposit_mail(d.now + i * 10 * kSec, peer, Id16{static_cast<std::uint8_t>(i)},
                              bytes_of("x"), std::nullopt);
    for (const auto& w : events<ClientEvent::Wake>(*d.c)) {
      EXPECT_EQ(w.identity, peer);
      EXPECT_EQ(w.token, bytes_of("push"));
      ++wakes;
    }
  }
  EXPECT_EQ(wakes, 1u);
  d->offline().deposit_mail(d.now + 60 * kSec, peer, Id16{9}, bytes_of("x"), std::nullopt);
  EXPECT_EQ(events<ClientEvent::Wake>(*d.c).size(), 1u);
}

// The deposits (plain or with a cookie) among what was sent, by item id.
std::vector<Bytes> sealed_of(const std::vector<Sent>& sent, const Id16& item) {
  std::vector<Bytes> out;
  for (const Sent& s : sent) {
    if (const auto* d = std::get_if<mailbox::Deposit>(&s.msg.body); d && d->item.id == item)
      out.push_back(d->item.sealed);
  }
  return out;
}

TEST(ClientMailbox, TheFirstSealingIsSentOnEveryLaterDeposit) {
  Desk d;
  d.add_relays(1);
  const Id32 peer = d.befriend(0x10);
  const MessageId mid = d.send(peer, "hello");
  const Id16 receipt = receipt_id("dlv", MessageId{0x44});
  const Envelope dlv{envelope::Delivered{MessageId{0x44}}};
  d->send_or_deposit(peer, receipt, dlv);
  d.drain();
  auto sent = d.take();
  ASSERT_EQ(sealed_of(sent, mid).size(), 1u);
  ASSERT_EQ(sealed_of(sent, receipt).size(), 1u);
  // Each record holds the bytes as first sealed; mark them so a fresh sealing shows.
  const auto mark = [&](const Id16& item) {
    Bytes rec = *d.store->get(k::mail_seal(peer, item));
    rec.back() ^= 0xff;
    EXPECT_TRUE(d.store->put(k::mail_seal(peer, item), rec));
    return Bytes(rec.end() - static_cast<std::ptrdiff_t>(sealed_of(sent, item)[0].size()),
                 rec.end());
  };
  const Bytes chat_kept = mark(mid);
  const Bytes dlv_kept = mark(receipt);
  // A restart deposits the pending item again, and the receipt is deposited again.
  d.now += kSec;
  d.restart();
  d.pass(d.now);
  d->send_or_deposit(peer, receipt, dlv);
  d.drain();
  sent = d.take();
  EXPECT_EQ(sealed_of(sent, mid), std::vector<Bytes>{chat_kept});
  EXPECT_EQ(sealed_of(sent, receipt), std::vector<Bytes>{dlv_kept});
  // Next week's box gets the same bytes of the item still pending.
  d.now += mailbox::kWeekUs;
  d.restart();
  d.pass(d.now);
  EXPECT_EQ(sealed_of(d.take(), mid), std::vector<Bytes>{chat_kept});
  // A new contact secret makes new keys: the item is sealed afresh for them.
  d.restart();
  ByteArray<32> raw{};
  raw.fill(0x99);
  ASSERT_TRUE(d.store->put(k::key(k::kContact, peer), raw));
  Secret<32> s(raw);
  d->install_contact(peer, s);
  d->send_or_deposit(peer, receipt, dlv);
  d.drain();
  sent = d.take();
  ASSERT_EQ(sealed_of(sent, receipt).size(), 1u);
  const BoxKeys keys =
      BoxKeys::derive_epoch(d.secret_of(peer), d->id(), peer, d.now / mailbox::kWeekUs);
  EXPECT_EQ(BoxKeys::open(keys, receipt, sealed_of(sent, receipt)[0]), Envelope::encode(dlv));
}

TEST(ClientMailbox, SealRecordsGoWithTheirItems) {
  Desk d;
  d.add_relays(1);
  const Id32 peer = d.befriend(0x10);
  const MessageId mid = d.send(peer, "hello");
  const Id16 receipt = receipt_id("dlv", MessageId{0x44});
  d->send_or_deposit(peer, receipt, Envelope{envelope::Delivered{MessageId{0x44}}});
  d.drain();
  ASSERT_TRUE(d.store->get(k::mail_seal(peer, mid)));
  ASSERT_TRUE(d.store->get(k::mail_seal(peer, receipt)));
  // Delivered: the item stops being pending and its record goes at the next sweep.
  d->on_envelope(d.now, peer, Envelope{envelope::Delivered{mid}});
  d.pass(d.now + 61 * kSec);
  EXPECT_FALSE(d.store->get(k::mail_seal(peer, mid)));
  EXPECT_TRUE(d.store->get(k::mail_seal(peer, receipt)));
  // A receipt's record lives as long as the items it was deposited as.
  d.pass(d.now + mail::kItemLife * kSec);
  EXPECT_FALSE(d.store->get(k::mail_seal(peer, receipt)));
}

TEST(ClientMailbox, NoDeadlineStaysInThePast) {
  // An unreachable peer with a queued item and no holder, and a closed gate with
  // a configured relay: the passes find nothing to do, so the deadline must move
  // on (a deadline left behind would make the network task spin).
  for (const bool gate_closed : {false, true}) {
    SCOPED_TRACE(gate_closed);
    ClientConfig cfg = ClientConfig::defaults();
    cfg.relay = kConfigured;
    cfg.ip_protect = gate_closed;
    Desk d(cfg);
    const Id32 peer = d.befriend(0x10);
    (void)d.send(peer, "nobody holds this");
    d.pass(d.now);
    for (int i = 0; i < 3; ++i) {
      const auto next = d->next_timeout();
      if (!next) break;
      ASSERT_GT(*next, d.now);
      d.pass(*next);
    }
  }
}

// ---- Fetching ----

struct Fetching : Desk {
  Id32 peer;
  explicit Fetching(std::uint64_t start = kNow) : Desk(ClientConfig::defaults(), start) {
    add_relays(1);
    peer = befriend(0x10);
    take();
  }
  std::vector<Sent> fetch_pass() {
    pass(now);
    return take();
  }
  // count items from peer to this client, the first `bad` of them sealed wrongly.
  mailbox::Items items(std::uint64_t epoch, std::size_t count, std::size_t bad = 0) {
    const BoxKeys keys = BoxKeys::derive_epoch(secret_of(peer), peer, c->id(), epoch);
    mailbox::Items out;
    const ConvId conv = direct_conv(c->id(), peer);
    for (std::size_t i = 0; i < count; ++i) {
      MessageId mid{};
      mid[0] = static_cast<std::uint8_t>(i + 1);
      const Bytes env = Envelope::encode(
          Envelope{envelope::Chat{conv, mid, i + 1, 1000, {c->id(), peer}, bytes_of("m")}});
      Bytes sealed = BoxKeys::seal(keys, mid, env);
      if (i < bad) sealed[0] ^= 1;
      out.items.push_back(mailbox::Item{mid, 0, std::move(sealed)});
    }
    return out;
  }
};

TEST(ClientMailbox, WeekZeroFetchesEpochsOneZeroZero) {
  Fetching f(1000 * kSec);
  const auto sent = f.fetch_pass();
  ASSERT_EQ(bodies<mailbox::Fetch>(sent).size(), 3u);
  std::vector<std::uint64_t> epochs;
  for (const Sent& s : sent) epochs.push_back(f->offline().tables().mb_fetches.at(s.request).epoch);
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(std::get<mailbox::Fetch>(sent[0].msg.body).max, 4);
  // The next pass waits for the interval.
  EXPECT_TRUE(f.fetch_pass().empty());
}

TEST(ClientMailbox, ItemsAreAcknowledgedAndFullRepliesRefetched) {
  for (const std::size_t n : {3u, 4u}) {
    SCOPED_TRACE(n);
    Fetching f;
    const auto sent = f.fetch_pass();
    ASSERT_EQ(sent.size(), 3u);
    const Sent& this_week = sent[1];
    const std::uint64_t epoch = f->offline().tables().mb_fetches.at(this_week.request).epoch;
    (void)events<ClientEvent::Mailbox>(*f.c);
    f.reply(this_week, MbMsg{f.items(epoch, n, 1)});
    const auto after = f.take();
    const auto acks = bodies<mailbox::Ack>(after);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->ids.size(), n);  // the one that did not open too
    const auto refetch = bodies<mailbox::Fetch>(after);
    EXPECT_EQ(refetch.size(), n >= 4 ? 1u : 0u);
    for (const Sent& s : after) EXPECT_EQ(s.to, this_week.to);
    const auto mb = events<ClientEvent::Mailbox>(*f.c);
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(mb[0].count, n - 1);
    EXPECT_FALSE(f->offline().tables().mb_fetches.contains(this_week.request));
    // An unknown request id is ignored.
    Sent stray = this_week;
    stray.request.fill(0xee);
    f.reply(stray, MbMsg{f.items(epoch, 2)});
    EXPECT_TRUE(f.take().empty());
  }
}

TEST(ClientMailbox, ClockOffsetWithinThirtyDaysIsTaken) {
  Fetching f;
  const auto sent = f.fetch_pass();
  const std::uint64_t secs = f.now / kSec;
  // Beyond the window: ignored, no refetch.
  f.reply(sent[0], MbMsg{mailbox::Clock{secs + 2'592'001}});
  EXPECT_EQ(f->offline().tables().mb_clock_offset, 0);
  EXPECT_TRUE(f.fetch_pass().empty());
  // At the edge: taken, and the next pass fetches again with the corrected time.
  f.reply(sent[0], MbMsg{mailbox::Clock{secs + 2'592'000}});
  EXPECT_EQ(f->offline().tables().mb_clock_offset, 2'592'000);
  const auto again = f.fetch_pass();
  ASSERT_EQ(bodies<mailbox::Fetch>(again).size(), 3u);
  EXPECT_EQ(bodies<mailbox::Fetch>(again)[0]->time, secs + 2'592'000);
  // The same offset twice brings no extra fetch.
  f.reply(again[0], MbMsg{mailbox::Clock{secs + 2'592'000}});
  EXPECT_TRUE(f.fetch_pass().empty());
  // A holder clock past the signed range is read as its maximum: far out, ignored.
  f.reply(again[0], MbMsg{mailbox::Clock{UINT64_MAX}});
  EXPECT_EQ(f->offline().tables().mb_clock_offset, 2'592'000);
}

TEST(ClientMailbox, FetchCookiesAndBoundedTables) {
  Fetching f;
  auto sent = f.fetch_pass();
  mailbox::Cookie16 cookie{};
  cookie.fill(0xc3);
  f.reply(sent[0], MbMsg{mailbox::CookieMsg{cookie}});
  auto resent = f.take();
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].request, sent[0].request);
  EXPECT_EQ(std::get<mailbox::Fetch>(resent[0].msg.body).cookie, cookie);
  EXPECT_TRUE(f->offline().tables().mb_fetches.contains(sent[0].request));
  f.reply(sent[1], MbMsg{mailbox::CookieMsg{cookie}});
  EXPECT_TRUE(f.take().empty());

  // Holder cookies: a new one that finds 1,024 entries clears the table first.
  auto& cookies = f->offline().tables_for_test().mb_cookies;
  for (std::uint16_t i = 0; cookies.size() < 1024; ++i)
    cookies[SocketAddr::v4({10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                           1)] = cookie;
  mailbox::Cookie16 other{};
  other.fill(0xc4);
  f.reply(sent[2], MbMsg{mailbox::CookieMsg{other}});
  EXPECT_EQ(cookies.size(), 1u);

  // The registry: pruned of old entries from 4,097, cleared from 8,193 (the pass
  // then adds its own 3).
  struct Case {
    std::size_t old, young, left;
  };
  for (const Case c :
       {Case{4096, 0, 4099}, Case{4097, 0, 3}, Case{4000, 97, 100}, Case{0, 8193, 3}}) {
    auto& reg = f->offline().tables_for_test().mb_fetches;
    reg.clear();
    f.now += 300 * kSec;
    for (std::uint32_t i = 0; i < c.old + c.young; ++i) {
      Id32 id{};
      id[0] = static_cast<std::uint8_t>(i >> 16), id[1] = static_cast<std::uint8_t>(i >> 8);
      id[2] = static_cast<std::uint8_t>(i);
      reg[id] = MbFetch{f.peer, 0, i < c.old ? f.now - 60 * kSec : f.now - 59 * kSec};
    }
    f.fetch_pass();
    EXPECT_EQ(reg.size(), c.left) << c.old << "/" << c.young;
  }
}

// ---- End to end: clients that host mailboxes for each other ----

const SocketAddr kA = SocketAddr::v4({10, 0, 0, 2}, 4000);
const SocketAddr kB = SocketAddr::v4({10, 0, 0, 3}, 4000);
const SocketAddr kC = SocketAddr::v4({10, 0, 0, 4}, 4000);
const SocketAddr kH = SocketAddr::v4({10, 0, 0, 5}, 4000);

template <class T>
std::vector<T> seen(const testing::SimNet& net, std::size_t i) {
  std::vector<T> out;
  for (const ClientEvent& e : net.client_events(i))
    if (const T* t = std::get_if<T>(&e.v)) out.push_back(*t);
  return out;
}

Bytes addr_record(const SocketAddr& a) {
  wire::Writer w;
  w.put_u8(1);
  addr::write_addr(w, a);
  return std::move(w).finish();
}

// A and B are contacts; C helps others and hosts mailboxes, and is the one relay
// A and B know. With a helper, A and B run under IP protection with bare node H as
// their configured relay (C, once adopted from the pool, takes its place).
// Each has a configured relay (C, or the helper), so that its deadline counts the
// next fetch: without one, fetches wait for the periodic tick. Protection goes on
// once C is known: DHT traffic through the helper is not what this shows.
struct Trio {
  testing::SimNet net;
  std::size_t a, b, c;
  Id32 ida, idb;
  std::size_t protected_from = 0;

  explicit Trio(std::uint64_t seed, bool dial = false, bool helper = false) : net(seed) {
    ClientConfig plain = ClientConfig::defaults();
    plain.relay = helper ? kH : kC;
    ClientConfig host = ClientConfig::defaults();
    host.help_others = true;
    if (helper) net.add_node(kH);
    a = net.add_client(kA, plain);
    b = net.add_client(kB, plain);
    c = net.add_client(kC, host);
    ida = net.client(a).id();
    idb = net.client(b).id();
    ByteArray<32> secret{};
    secret.fill(0x42);
    for (const auto& [i, peer, at] : {std::tuple{a, idb, kB}, std::tuple{b, ida, kA}}) {
      EXPECT_TRUE(net.store(i)->put(k::key(k::kContact, peer), secret));
      if (dial) {
        EXPECT_TRUE(net.store(i)->put(k::key(k::kPeerAddrs, peer), addr_record(at)));
      }
      net.restart(i);
    }
    offer_relay();
    learn(a);
    learn(b);
    if (helper) {
      protect(a);
      protect(b);
    }
    protected_from = net.trace().size();
  }

  void protect(std::size_t i) {
    net.post(i, [](Client& cl, std::uint64_t now) {
      cl.set_ip_protect(now, true);
      cl.node().set_my_relay(kH, {});
    });
  }
  // A mapped port makes C reachable, so its tick keeps offering relaying.
  void offer_relay() {
    net.post(c, [](Client& cl, std::uint64_t now) {
      cl.set_mapped(now, kC);
      cl.dht().set_relay_offer(true);
    });
  }
  void learn(std::size_t i) {
    net.post(i, [](Client& cl, std::uint64_t now) { cl.dht_bootstrap(now, {kC}); });
    net.run_for(kSec);
  }
  ConvId conv() const { return direct_conv(ida, idb); }
  MessageId send(std::string_view text) {
    std::optional<MessageId> mid;
    net.post(a, [&, text](Client& cl, std::uint64_t now) {
      cl.tables().logs[conv()].set_members({ida, idb});
      mid = cl.send_message(now, conv(), as_bytes(text));
    });
    net.run_for(kSec / 10);
    EXPECT_TRUE(mid);
    return mid.value_or(MessageId{});
  }
  // Items C holds, in all boxes.
  std::size_t held() const {
    std::size_t n = 0;
    for (const std::string& key : net.store(c)->keys("mbhost/"))
      if (key.find("/i") != std::string::npos) ++n;
    return n;
  }
  std::vector<std::uint8_t> states(std::size_t i, const MessageId& mid) const {
    std::vector<std::uint8_t> out;
    for (const auto& st : seen<ClientEvent::Status>(net, i))
      if (st.id == mid) out.push_back(st.state);
    return out;
  }
};

TEST(ClientMailboxSim, OfflinePeerGetsItsMessageFromTheMailboxAndItsReceiptComesBack) {
  for (const bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "under IP protection through a helper" : "direct");
    Trio t(41, false, helper);
    t.net.cut(kA, kB);
    t.net.cut(kB, kC);
    t.net.cut(kB, kH);
    const MessageId mid = t.send("while you were out");
    t.net.run_for(10 * kSec);
    EXPECT_EQ(t.states(t.a, mid), std::vector<std::uint8_t>{1});
    EXPECT_EQ(t.held(), 1u);
    // The holder restarts between deposit and fetch: nothing is lost. (Its saved
    // DHT nodes go: they hold the addresses A and B had before protection, which
    // its warm start would ping.)
    if (helper) (void)t.net.store(t.c)->del(k::kDhtNodes);
    t.net.restart(t.c);
    t.offer_relay();
    // A leaves and B comes back (restarting, where its relays can be learnt again),
    // fetches, and its receipt goes to A's box. Were both online at once, they would
    // meet through their rendezvous slots at C and need no mailbox.
    const auto away = [&](const SocketAddr& who, bool gone) {
      t.net.cut(who, kC, gone);
      t.net.cut(who, kH, gone);
    };
    away(kA, true);
    away(kB, false);
    if (!helper) {
      t.net.restart(t.b);
      t.learn(t.b);
    }
    // Stale cookies (the helper's and the holder's) cost a fetch pass each.
    t.net.run_for(180 * kSec);
    const auto msgs = seen<ClientEvent::Message>(t.net, t.b);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body, bytes_of("while you were out"));
    EXPECT_EQ(seen<ClientEvent::Mailbox>(t.net, t.b).size(), 1u);
    // B leaves and A comes back to find the receipt in its box.
    away(kB, true);
    away(kA, false);
    if (!helper) t.learn(t.a);
    t.net.run_for(180 * kSec);
    EXPECT_EQ(t.states(t.a, mid), (std::vector<std::uint8_t>{1, 2}));
    // Both acknowledgements emptied the boxes; with both back, nothing comes twice.
    EXPECT_EQ(t.held(), 0u);
    away(kB, false);
    t.net.run_for(60 * kSec);
    EXPECT_EQ(seen<ClientEvent::Message>(t.net, t.b).size(), 1u);
    EXPECT_EQ(seen<ClientEvent::Mailbox>(t.net, t.b).size(), 1u);
    if (helper) {
      // Under protection each device speaks only to a relay (the adopted one, C, or
      // the configured helper), never to the other contact.
      const auto& trace = t.net.trace();
      for (std::size_t i = t.protected_from; i < trace.size(); ++i) {
        const std::string& line = trace[i];
        for (const auto& [own, other] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
          EXPECT_EQ(line.find(own.to_string() + " > " + other.to_string()), std::string::npos)
              << line;
        }
      }
    }
  }
}

TEST(ClientMailboxSim, UndeliveredItemOfAConnectedPeerIsDepositedOnce) {
  Trio t(43, true);
  t.net.run_for(15 * kSec);
  ASSERT_TRUE(t.net.client(t.a).tables().connection_index.contains(t.idb));
  t.net.cut(kA, kB);
  const MessageId mid = t.send("lost on the way");
  const auto& tables = t.net.client(t.a).offline().tables();
  EXPECT_TRUE(tables.mb_pending_since.contains({mid, t.idb}));
  t.net.run_for(4 * kSec);
  EXPECT_FALSE(tables.deposited.contains({mid, t.idb}));
  t.net.run_for(6 * kSec);
  ASSERT_TRUE(t.net.client(t.a).tables().connection_index.contains(t.idb));
  EXPECT_TRUE(tables.deposited.contains({mid, t.idb}));
  const MailboxCounters& host = t.net.client(t.c).forward_service().mailbox()->counters();
  const std::uint64_t cookies = host.cookies_sent;
  t.net.run_for(20 * kSec);
  EXPECT_EQ(host.cookies_sent, cookies);  // no second deposit started
  EXPECT_EQ(t.held(), 1u);
  // Delivered once the link is back: the pending-since entry goes.
  t.net.cut(kA, kB, false);
  t.net.run_for(30 * kSec);
  EXPECT_EQ(t.states(t.a, mid).back(), 2);
  EXPECT_TRUE(t.net.client(t.a).offline().tables().mb_pending_since.empty());
}

TEST(ClientMailboxSim, TheHolderGetsTheSameSealedBytesOnEveryDeposit) {
  Trio t(47, true);
  t.net.run_for(15 * kSec);
  ASSERT_NE(t.net.client(t.a).ratchets().sid(t.idb), ratchet::Sid{});
  std::map<Id16, std::vector<Bytes>> at_holder;
  t.net.set_tap([&](const SocketAddr&, const SocketAddr& to, ByteView d) {
    if (to != kC || d.size() <= mbox::kHead || d[1] != node::kind::kRelay || d[2] != 4) return;
    const auto msg = MbMsg::decode(d.subspan(mbox::kHead));
    if (const auto* dwc = msg ? std::get_if<mailbox::DepositWithCookie>(&msg->body) : nullptr)
      at_holder[dwc->item.id].push_back(dwc->item.sealed);
  });
  // A loses the connection and cannot dial B again: its items go to the mailbox,
  // ratchet-sealed, and so does a receipt.
  t.net.cut(kA, kB);
  t.net.restart(t.a);
  t.learn(t.a);
  const MessageId mid = t.send("sealed for B");
  const Id16 receipt = receipt_id("dlv", MessageId{0x51});
  const auto deposit_receipt = [&] {
    t.net.post(t.a, [&](Client& cl, std::uint64_t) {
      cl.send_or_deposit(t.idb, receipt, Envelope{envelope::Delivered{MessageId{0x51}}});
    });
    t.net.run_for(5 * kSec);
  };
  deposit_receipt();
  // After a restart both are deposited again.
  t.net.restart(t.a);
  t.learn(t.a);
  t.net.run_for(5 * kSec);
  deposit_receipt();
  for (const Id16& item : {mid, receipt}) {
    const std::vector<Bytes>& got = at_holder[item];
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], got[1]);
    ASSERT_GE(got[0].size(), 16u);
  }
  // The chat item left ratchet-sealed.
  const BoxKeys keys = BoxKeys::derive_epoch(t.net.client(t.a).tables().contacts.at(t.idb).secret,
                                             t.ida, t.idb, t.net.now() / mailbox::kWeekUs);
  const auto plain = BoxKeys::open(keys, mid, at_holder[mid][0]);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[1], 18);
}

// ---- Once more over real sockets ----

// One engine with its network task over a real UDP socket, its store in dir (which
// outlives it, for restarts); reached at the loopback address given.
struct Live {
  std::shared_ptr<Guard> guard = std::make_shared<Guard>();
  std::unique_ptr<wxr::testing::NetEngine<CheckedClient>> engine;
  Id32 id{};
  SocketAddr addr;

  Live(wxr::testing::TempDir& dir, std::uint8_t host, ClientConfig config) {
    auto store = FileStore::open_with_counter(dir.sub("data"), Secret<32>(ByteArray<32>{host}),
                                              dir.sub("data.ctr"));
    EXPECT_TRUE(store);
    config.lan_after_internet = true;  // no port-mapping task: it would talk to the gateway
    auto c = Client::open(std::move(*store), config);
    EXPECT_TRUE(c);
    engine = std::make_unique<wxr::testing::NetEngine<CheckedClient>>(
        std::make_unique<CheckedClient>(std::move(*c), guard));
    id = engine->call([](CheckedClient& c, std::uint64_t) { return c.id(); });
    addr = SocketAddr::v4({127, 0, 0, host}, engine->local4().port);
  }
  ~Live() {
    engine->call([](CheckedClient& c, std::uint64_t) { (void)c.store().sync(); });
  }
  template <class F>
  auto call(F f) {
    return engine->call(std::move(f));
  }
  // Learns relay as a DHT relay, waiting for its answer.
  bool learn(const SocketAddr& relay) {
    call([relay](CheckedClient& c, std::uint64_t now) { c.dht_bootstrap(now, {relay}); });
    for (int i = 0; i < 500; ++i) {
      if (call([](CheckedClient& c, std::uint64_t now) { return !c.dht().relays(now).empty(); }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void befriend(const Id32& peer) {
    call([peer](CheckedClient& c, std::uint64_t) {
      Secret<32> s(ByteArray<32>{0x66, 0x01});
      (void)c.store().put(k::key(k::kContact, peer), s.view());
      c.install_contact(peer, s);
    });
  }
  template <class T, class Pred>
  bool got(Pred pred) {
    return engine
        ->next_event(
            [&](const ClientEvent& e) {
              const T* t = std::get_if<T>(&e.v);
              return t && pred(*t);
            },
            std::chrono::seconds(20))
        .has_value();
  }
};

TEST(ClientMailboxLoopback, ThreeEnginesDeliverThroughTheMailboxOfTheThird) {
  ClientConfig host = ClientConfig::defaults();
  host.help_others = true;
  wxr::testing::TempDir dir_a, dir_b, dir_c;
  Live c(dir_c, 3, host);
  c.call([&](CheckedClient& cl, std::uint64_t now) {
    cl.set_mapped(now, c.addr);  // reachable, so its tick keeps offering relaying
    cl.dht().set_relay_offer(true);
  });
  ClientConfig user = ClientConfig::defaults();
  user.relay = c.addr;
  user.mail_fetch_fg_us = 500'000;  // fetch often: the test waits for two fetches
  user.mail_fetch_bg_us = 500'000;
  Live a(dir_a, 1, user);
  ASSERT_TRUE(a.learn(c.addr));
  // B's identity, without B running yet: it stays offline until A has deposited.
  std::optional<Live> b;
  b.emplace(dir_b, 2, user);
  const Id32 idb = b->id;
  const Id32 ida = a.id;
  b.reset();
  a.befriend(idb);
  const ConvId conv = direct_conv(ida, idb);
  const auto mid = a.call([&](CheckedClient& cl, std::uint64_t now) {
    cl.tables().logs[conv].set_members({ida, idb});
    return cl.send_message(now, conv, as_bytes(std::string_view("over loopback")));
  });
  ASSERT_TRUE(mid);
  ASSERT_TRUE(
      a.got<ClientEvent::Status>([&](const auto& s) { return s.id == *mid && s.state == 1; }));
  // B comes up from its store, learns C before it knows A (so that its receipt
  // has a holder), fetches the message and acknowledges it through A's box.
  b.emplace(dir_b, 2, user);
  ASSERT_EQ(b->id, idb);
  ASSERT_TRUE(b->learn(c.addr));
  b->befriend(ida);
  EXPECT_TRUE(b->got<ClientEvent::Message>([&](const auto& m) { return m.id == *mid; }));
  EXPECT_TRUE(
      a.got<ClientEvent::Status>([&](const auto& s) { return s.id == *mid && s.state == 2; }));
  for (Live* l : {&a, &*b, &c}) EXPECT_TRUE(l->guard->taken().empty());
}

}  // namespace
}  // namespace wxr::client::test
