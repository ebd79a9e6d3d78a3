// The send path's writes: a message's records land as one group (a kill at any
// point keeps every answered message whole and never half of one), the order of
// many messages in flight, and saved messages copied to the other own devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "client/tests/client_loopback.h"
#include "client/tests/devices_fixture.h"
#include "store/shred.h"

namespace wxr::client::test {
namespace {

using wxr::testing::TempDir;

const Id32 kPeer = id_of(0x61);

std::unique_ptr<Store> sealed_store(const TempDir& dir) {
  ByteArray<32> k;
  k.fill(0x42);
  auto fs = FileStore::open_with_counter(dir.sub("data"), Secret<32>(k), dir.sub("data.ctr"));
  if (!fs) return nullptr;
  return std::make_unique<ShredStore>(std::move(*fs));
}

std::string body_of(std::uint32_t n) {
  std::string b = "message " + std::to_string(n) + " ";
  b.resize(200, 'x');
  return b;
}

// In a child: sends count messages to kPeer and writes each answered id with its
// number to fd; a kill can come at any moment.
[[noreturn]] void send_in_child(const TempDir& dir, int fd, std::uint32_t first,
                                std::uint32_t count) {
  auto c = Client::open(sealed_store(dir), ClientConfig::defaults());
  if (!c) ::_exit(3);
  Secret<32> secret(ByteArray<32>{0x07});
  c->install_contact(kPeer, secret);
  const ConvId conv = direct_conv(c->id(), kPeer);
  c->tables().logs[conv].set_members(c->id() < kPeer ? std::vector{c->id(), kPeer}
                                                     : std::vector{kPeer, c->id()});
  for (std::uint32_t n = first; n < first + count; ++n) {
    const std::string body = body_of(n);
    const auto mid = c->send_message(unix_now() * 1'000'000, conv, as_bytes(body));
    if (!mid) ::_exit(4);
    std::uint8_t rec[20];
    std::copy(mid->begin(), mid->end(), rec);
    for (int i = 0; i < 4; ++i) rec[16 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (::write(fd, rec, sizeof rec) != sizeof rec) ::_exit(5);
  }
  ::_exit(0);
}

TEST(ClientSendGroup, KilledDuringSendsEveryAnsweredMessageIsWholeAndNoneIsHalf) {
  TempDir dir;
  std::map<MessageId, std::uint32_t> answered;
  std::uint32_t next = 0;
  // The kill comes this long after an answer, so it lands at a different step of
  // the next send's writes each round.
  const int delays_us[] = {0, 150, 400, 700, 1100, 1600, 2300, 3100, 4200, 5600};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      send_in_child(dir, fds[1], next, 200);
    }
    ::close(fds[1]);
    // Killed after a different number of answers each round, in the middle of the
    // next send's writes.
    const std::size_t kill_after = 7 + static_cast<std::size_t>(round) * 17;
    std::size_t got = 0;
    bool killed = false;
    std::uint8_t rec[20];
    for (;;) {
      const ssize_t n = ::read(fds[0], rec, sizeof rec);
      if (n <= 0) break;
      ASSERT_EQ(n, static_cast<ssize_t>(sizeof rec));
      MessageId mid;
      std::copy(rec, rec + 16, mid.begin());
      std::uint32_t num = 0;
      for (int i = 0; i < 4; ++i) num |= std::uint32_t{rec[16 + i]} << (8 * i);
      answered[mid] = num;
      next = std::max(next, num + 1);
      if (++got == kill_after && !killed) {
        ::usleep(static_cast<useconds_t>(delays_us[round]));
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(killed) << "the child ended before its kill";
    ++next;  // the send the kill interrupted may have landed under this number

    auto c = Client::open(sealed_store(dir), ClientConfig::defaults());
    ASSERT_TRUE(c);
    const auto log = c->tables().logs.find(direct_conv(c->id(), kPeer));
    ASSERT_NE(log, c->tables().logs.end());
    std::map<MessageId, std::string> stored;
    for (const Entry& e : c->entries(log->first)) {
      if (e.sender != c->id()) continue;
      stored[e.message_id] = std::string(e.body.begin(), e.body.end());
      // Whole: its outbox item is there with the log entry.
      EXPECT_EQ(c->message_state(e.message_id), static_cast<std::uint8_t>(OutState::Queued))
          << "a logged message without its outbox item";
    }
    for (const auto& [mid, num] : answered) {
      const auto it = stored.find(mid);
      ASSERT_NE(it, stored.end()) << "answered message " << num << " is gone";
      EXPECT_EQ(it->second, body_of(num));
    }
    // Every item owed is a logged message.
    EXPECT_EQ(c->outbox().pending_for(kPeer).size(), stored.size());
  }
}

TEST(ClientSendGroup, OneMessageIsOneGroupAtTheSenderAndAtTheReceiver) {
  auto s = device_store(0xb1, std::nullopt, signed_list(0x77, 1, {id_of(0xb1)}));
  befriend(*s, kPeer, std::nullopt);
  Client c = open_store(s);
  const ConvId conv = direct_conv(c.id(), kPeer);
  c.tables().logs[conv].set_members(c.id() < kPeer ? std::vector{c.id(), kPeer}
                                                   : std::vector{kPeer, c.id()});
  const std::size_t before = s->group_count();
  ASSERT_TRUE(c.send_message(kNow, conv, as_bytes(std::string_view("one"))));
  EXPECT_EQ(s->group_count(), before + 1);
  c.on_envelope(kNow, kPeer,
                Envelope{envelope::Chat{conv, MessageId{0x44}, 1, 5, c.tables().logs[conv].members(),
                                        bytes_of("back")}});
  EXPECT_EQ(s->group_count(), before + 2);
}

TEST(ClientSendGroup, ASavedMessageIsCopiedToTheOtherOwnDevices) {
  const Id32 ka = id_of(0xa1), kb = id_of(0xb1), kc = id_of(0xc1);
  const auto list = signed_list(0x77, 2, {ka, kb, kc});
  auto sb = device_store(0xb1, std::nullopt, list);
  auto sa = device_store(0xa1, std::nullopt, list);
  for (const Id32& d : {ka, kc}) befriend(*sb, d, std::nullopt);
  befriend(*sa, kb, std::nullopt);
  Client b = open_store(sb);
  Client a = open_store(sa);
  const ConvId saved = b.saved_conv().value();
  ASSERT_EQ(a.saved_conv(), saved);
  const auto mid = b.send_message(kNow, saved, as_bytes(std::string_view("a note to self")));
  ASSERT_TRUE(mid);
  for (const Id32& d : {ka, kc}) {
    SCOPED_TRACE(d == ka ? "A" : "C");
    const auto pending = b.outbox().pending_for(d);
    ASSERT_EQ(pending.size(), 1u);
    auto env = Envelope::decode(pending[0].second);
    ASSERT_TRUE(env);
    const auto* copy = env->get<envelope::OwnSync>();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sync_kind, 4);
    if (d != ka) continue;
    // The linked device files it in its own saved messages.
    a.on_envelope(kNow, kb, *env);
    const auto& log = a.tables().logs.at(saved);
    ASSERT_EQ(log.size(), 1u);
    const std::vector<Entry> filed = a.entries(saved);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].body, bytes_of("a note to self"));
    EXPECT_EQ(filed[0].message_id, *mid);
  }
}

// 64 messages sent in one go between two engines over loopback reach the other
// side in the order they were sent.
TEST(ClientSendOrder, SixtyFourInFlightArriveInOrder) {
  Device a, b;
  connect_pair(a, b, ByteArray<32>{0x64});
  const ConvId conv = direct_conv(a.id, b.id);
  constexpr int kCount = 64;
  const std::vector<MessageId> sent = a.engine->call([&](CheckedClient& c, std::uint64_t now) {
    std::vector<MessageId> ids;
    for (int i = 0; i < kCount; ++i) {
      const std::string body = "in flight " + std::to_string(i);
      if (auto mid = c.send_message(now, conv, as_bytes(std::string_view(body)))) {
        ids.push_back(*mid);
      }
    }
    return ids;
  });
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCount));
  std::vector<MessageId> got;
  while (got.size() < sent.size()) {
    const auto e = b.engine->next_event(
        [](const ClientEvent& e) { return std::holds_alternative<ClientEvent::Message>(e.v); },
        std::chrono::seconds(30));
    ASSERT_TRUE(e) << "only " << got.size() << " arrived";
    got.push_back(std::get<ClientEvent::Message>(e->v).id);
  }
  EXPECT_EQ(got, sent);
  // The receiver's history shows them in the same order.
  const std::vector<MessageId> shown = b.engine->call([&](CheckedClient& c, std::uint64_t) {
    std::vector<MessageId> ids;
    for (const Entry& e : c.entries(conv)) ids.push_back(e.message_id);
    return ids;
  });
  EXPECT_EQ(shown, sent);
}

// The contact secret d holds for peer; empty when peer is no contact.
Bytes secret_for(Device& d, const Id32& peer) {
  return d.engine->call([=](CheckedClient& c, std::uint64_t) {
    const auto it = c.tables().contacts.find(peer);
    if (it == c.tables().contacts.end()) return Bytes{};
    return Bytes(it->second.secret.data(), it->second.secret.data() + 32);
  });
}

// Messages queued while the contact was away leave together when it is back, and
// still arrive in the order they were sent.
TEST(ClientSendOrder, QueuedWhileAwayArriveInOrder) {
  Device a, b;
  connect_pair(a, b, ByteArray<32>{0x65});
  // The first session binds the contact to its own secret on both sides. When the
  // two dials crossed, each side took the secret of its own dial until the
  // crossing is settled; B is killed only after that, as a B killed before keeps
  // a secret A never took and the two can never meet again.
  for (int i = 0; i < 100 && secret_for(a, b.id) != secret_for(b, a.id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(secret_for(a, b.id), secret_for(b, a.id));
  const std::uint16_t port = b.addr.port;
  b.stop();
  std::vector<MessageId> sent;
  for (int i = 0; i < 24; ++i) {
    const auto mid = a.send(b, "while away " + std::to_string(i));
    ASSERT_TRUE(mid);
    sent.push_back(*mid);
  }
  b.start(port);
  std::vector<MessageId> got;
  while (got.size() < sent.size()) {
    const auto e = b.engine->next_event(
        [](const ClientEvent& e) { return std::holds_alternative<ClientEvent::Message>(e.v); },
        std::chrono::seconds(60));
    ASSERT_TRUE(e) << "only " << got.size() << " arrived";
    got.push_back(std::get<ClientEvent::Message>(e->v).id);
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace wxr::client::test
