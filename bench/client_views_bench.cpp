// The periodic tick of a client with 1,000 live connections (the stall and route
// steps walk them all), and the unread counts of 1,000 conversations of 1,000
// entries each.
#include <benchmark/benchmark.h>

#include <memory>

#include "api/contacts_view.h"
#include "base/time_units.h"
#include "client/client.h"
#include "client/derive.h"
#include "client/store_keys.h"
#include "client/testing/simnet.h"
#include "messaging/log.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace wxr;
namespace ct = client::testing;

SocketAddr addr_of(std::size_t i) {
  return SocketAddr::v4({10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                        4000);
}

// A hub client connected to n bare nodes, each of which it holds as a contact.
struct Hub {
  ct::SimNet net{9};
  std::size_t hub = 0;

  explicit Hub(std::size_t n) {
    hub = net.add_client(SocketAddr::v4({10, 0, 0, 1}, 4000));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t node = net.add_node(addr_of(i + 1));
      Secret<32> secret;
      for (std::size_t b = 0; b < 8; ++b)
        secret.span()[b] = static_cast<std::uint8_t>(i >> (8 * b));
      secret.span()[31] = 0x5e;
      const auto psk_id = client::contact_key<16>(secret, "psk-id").array();
      const Secret<32> psk = client::contact_key<32>(secret, "psk");
      net.client(hub).install_contact(net.node(node).identity().public_key(), secret);
      (void)net.node(node).connect(net.now(), Path::direct(net.address(hub)), psk_id, psk);
    }
    net.run_for(5 * kSecond);
  }
};

void BM_TickThousandConnections(benchmark::State& state) {
  Hub h(static_cast<std::size_t>(state.range(0)));
  Client& c = h.net.client(h.hub);
  if (c.tables().connection_index.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("not every node connected");
    return;
  }
  std::uint64_t now = c.startup_until() + kSecond;
  for (auto _ : state) {
    now += 2 * kSecond;  // every tick body runs
    c.tick(now);
    while (c.poll_event()) {
    }
  }
  state.counters["connections"] = static_cast<double>(c.tables().connection_index.size());
}
BENCHMARK(BM_TickThousandConnections)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_UnreadAll(benchmark::State& state) {
  const auto convs = static_cast<std::size_t>(state.range(0));
  const auto per = static_cast<std::size_t>(state.range(1));
  auto c =
      Client::open(std::make_unique<MemStore>(), ClientConfig::defaults(), ct::seeded_random(3));
  if (!c) std::abort();
  const ByteArray<32> peer{0x42};
  for (std::size_t i = 0; i < convs; ++i) {
    ConvId conv{};
    for (std::size_t b = 0; b < 8; ++b) conv[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ConversationLog& log = c->tables().logs[conv];
    log.set_members({c->id(), peer});
    for (std::size_t j = 0; j < per; ++j) {
      Entry e;
      e.sender = peer;
      for (std::size_t b = 0; b < 8; ++b) e.message_id[b] = static_cast<std::uint8_t>(j >> (8 * b));
      e.counter = j + 1;
      (void)log.append(std::move(e));
    }
    // Half the conversations read to their middle, half not read at all.
    if (i % 2 == 0) {
      const std::uint64_t mark = per / 2;
      std::uint8_t le[8];
      for (std::size_t b = 0; b < 8; ++b) le[b] = static_cast<std::uint8_t>(mark >> (8 * b));
      (void)c->store().put("readmark/" + hex_lower(conv), le);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(c->unread_all());
  state.counters["entries"] = static_cast<double>(convs * per);
}
BENCHMARK(BM_UnreadAll)->Args({1000, 1000})->Unit(benchmark::kMillisecond);

// A client on a sealed file store holding n contacts, as the engine opens it.
struct Contacts {
  wxr::testing::TempDir dir;
  std::optional<Client> c;
  std::vector<client::Id32> ids;

  explicit Contacts(std::size_t n) {
    const Secret<32> key(ByteArray<32>{7, 7, 7});
    {
      auto s = std::move(*FileStore::open_with_counter(dir.sub("data"), key, dir.sub("data.ctr")));
      if (!Client::open(std::move(s), ClientConfig::defaults(), ct::seeded_random(4))) std::abort();
    }
    {
      auto s = std::move(*FileStore::open_with_counter(dir.sub("data"), key, dir.sub("data.ctr")));
      for (std::size_t i = 0; i < n; ++i) {
        client::Id32 peer = crypto::Identity::from_seed(
                                Secret<32>(ByteArray<32>{static_cast<std::uint8_t>(i),
                                                         static_cast<std::uint8_t>(i >> 8), 1}))
                                .public_key();
        ByteArray<32> secret{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 2};
        (void)s->put(client::keys::key(client::keys::kContact, peer), secret);
      }
      (void)s->sync();
    }
    auto s = std::move(*FileStore::open_with_counter(dir.sub("data"), key, dir.sub("data.ctr")));
    auto opened = Client::open(std::move(s), ClientConfig::defaults(), ct::seeded_random(4));
    if (!opened) std::abort();
    c.emplace(std::move(*opened));
    for (const auto& [id, contact] : c->tables().contacts) ids.push_back(id);
  }
};

// The network-task work of "contacts" when the whole list was one job (rows and
// JSON), next to the one slice a job now reads (the JSON is built off the task).
void BM_ContactsWholeListOnTask(benchmark::State& state) {
  Contacts f(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& row : api::conv::contact_rows(*f.c, f.ids)) {
      out.push_back(api::conv::contact_json(f.c->id(), row));
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["contacts"] = static_cast<double>(f.ids.size());
}
BENCHMARK(BM_ContactsWholeListOnTask)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ContactsOneJobOnTask(benchmark::State& state) {
  Contacts f(static_cast<std::size_t>(state.range(0)));
  const std::span<const client::Id32> slice(f.ids.data(), api::conv::kContactsPerJob);
  for (auto _ : state) benchmark::DoNotOptimize(api::conv::contact_rows(*f.c, slice));
}
BENCHMARK(BM_ContactsOneJobOnTask)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
