// Groups at the client: applying one application message against logs of 1,000 and
// 100,000 entries; the envelopes, bytes and outbox writes one group message costs
// at 8, 32 and 100 members with every member's forwards; commit and Welcome sizes
// up to 255 members against the gossip payload and envelope limits; and the
// client's own commit and its processing at a member next to the bare group's.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "client/client.h"
#include "client/testing/simnet.h"
#include "keys/blake3.h"
#include "keys/mls.h"
#include "messaging/log.h"
#include "store/store.h"
#include "overlay/gossip.h"

namespace {

using namespace wxr;
using client::Id16;
using client::Id32;

// A MemStore that counts the records written under "outbox/".
class CountingStore final : public Store {
 public:
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const override {
    return inner_.get(key);
  }
  StoreStatus put(std::string_view key, ByteView value) override {
    if (key.starts_with("outbox/")) ++outbox_puts;
    return inner_.put(key, value);
  }
  StoreStatus del(std::string_view key) override { return inner_.del(key); }
  [[nodiscard]] std::vector<std::string> keys(std::string_view prefix) const override {
    return inner_.keys(prefix);
  }
  StoreStatus sync() override { return inner_.sync(); }
  [[nodiscard]] bool rollback_detected() const override { return false; }

  std::size_t outbox_puts = 0;

 private:
  MemStore inner_;
};

std::uint64_t g_seed = 100;

Id32 id32_of(std::uint8_t fill) {
  Id32 a{};
  a.fill(fill);
  return a;
}

std::size_t pending_bytes(const Client& c, const std::vector<Id32>& peers, const Id16& id) {
  std::size_t n = 0;
  for (const Id32& p : peers) {
    if (const OutItem* item = c.outbox().find(id, p)) n += item->envelope.size();
  }
  return n;
}

struct Opened {
  Client client;
  CountingStore* store;
};

Opened open_client() {
  auto store = std::make_unique<CountingStore>();
  CountingStore* raw = store.get();
  auto c = Client::open(std::move(store), ClientConfig::defaults(),
                        client::testing::seeded_random(++g_seed));
  if (!c) std::abort();
  return {std::move(*c), raw};
}

void befriend(Client& c, const Id32& peer) {
  Secret<32> s(ByteArray<32>{0x42});
  c.install_contact(peer, s);
}

// A creator and one real member in a group of n devices that are all contacts of
// both; the member joined from its Welcome.
struct Pair {
  Opened a = open_client();
  Opened b = open_client();
  Id16 gid{};
  std::size_t add_commit_bytes = 0;
  std::size_t welcome_bytes = 0;
  bool joined = false;
  std::size_t refused_at = 0;  // group size at which the client first refused a commit
  std::uint64_t now = client::testing::kSimStart;
  MessageId last{};

  explicit Pair(std::size_t n) {
    gid = a.client.create_group("bench");
    std::vector<Id32> others;
    // The others join first, in commits of up to 16; B last, so its Welcome and the
    // commit adding it are those of the full group.
    std::vector<mls::KeyPackage> adds;
    for (std::size_t i = 2; i < n; ++i) {
      const crypto::Identity id = crypto::Identity::generate();
      adds.push_back(mls::KeyPackage::generate(id).package);
      others.push_back(id.public_key());
      if (adds.size() == 16 || i + 1 == n) {
        // Past what a commit can carry in gossip the client refuses; the bare group
        // goes on, so the sizes of larger groups can still be read.
        if (!a.client.own_commit(now, gid, adds, {})) {
          if (refused_at == 0) refused_at = a.client.group_members(gid).size();
          if (!a.client.groups().state_for_test(gid)->commit(adds, {})) std::abort();
        }
        adds.clear();
      }
    }
    for (const Id32& o : others) {
      befriend(a.client, o);
      befriend(b.client, o);
    }
    befriend(a.client, b.client.id());
    befriend(b.client, a.client.id());
    b.client.invites().tables_for_test().expected_invitations[a.client.id()] = now + 1'000'000'000;
    b.client.on_envelope(now, a.client.id(), Envelope{envelope::GroupInvite{gid, "bench"}});
    const Bytes kp = b.client.groups().tables().key_package_secrets.at(gid).package.encode();
    // The sizes of adding B, whether or not the client can send them.
    mls::Group trial = a.client.groups().tables().groups.at(gid).clone();
    auto r = trial.commit({*mls::KeyPackage::decode(kp)}, {});
    if (!r) std::abort();
    add_commit_bytes = r->commit.encode().size();
    welcome_bytes = r->welcomes[0].encode().size();
    a.client.note_group_ask(now, gid, b.client.id());
    a.client.add_from_key_package(now, b.client.id(), gid, kp);
    for (const auto& [mid, env] : a.client.outbox().pending_for(b.client.id())) {
      auto e = Envelope::decode(env);
      if (const auto* w = std::get_if<envelope::GroupWelcome>(&e->body)) {
        b.client.join_from_welcome(now, gid, w->name, w->welcome);
      }
    }
    joined = b.client.groups().tables().groups.contains(gid);
  }

  // The largest group envelope queued at A for B.
  std::size_t largest_gossip() const {
    std::size_t n = 0;
    for (const auto& [mid, env] : a.client.outbox().pending_for(b.client.id())) {
      auto e = Envelope::decode(env);
      if (std::holds_alternative<envelope::GroupGossip>(e->body)) n = std::max(n, env.size());
    }
    return n;
  }

  // A's next group message as handed to B.
  Bytes next_message(std::string_view body) {
    const auto mid = a.client.send_message(now, gid, as_bytes(body));
    if (!mid) std::abort();
    last = *mid;
    const OutItem* item = a.client.outbox().find(*mid, b.client.id());
    auto e = Envelope::decode(item->envelope);
    return std::get<envelope::GroupGossip>(e->body).message;
  }
};

void BM_ApplyGroupMessage(benchmark::State& state) {
  Pair p(3);
  if (!p.joined) std::abort();
  ConversationLog& log = p.b.client.tables().logs[p.gid];
  const Id32 other = id32_of(0x77);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    MessageId mid{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&i), 8, mid.begin());
    log.append(Entry{Bytes(40, 'x'), mid, other, static_cast<std::uint64_t>(i), 1});
  }
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes m = p.next_message("a line of text in a busy group");
    state.ResumeTiming();
    p.b.client.apply_group(p.now, p.a.client.id(), m);
  }
  state.counters["log_entries"] = static_cast<double>(log.size());
}
BENCHMARK(BM_ApplyGroupMessage)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void members(benchmark::internal::Benchmark* b) {
  for (int n : {8, 32, 100}) b->Arg(n);
  b->ArgNames({"members"})->Unit(benchmark::kMillisecond);
}

// One message from A: A's envelopes to the N - 1 others, and B's forwards to the
// N - 2 it did not get the message from; every member forwards as B does, so the
// whole fan-out is (N - 1) + (N - 1)(N - 2) envelopes.
void BM_GroupMessageCost(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Pair p(n);
  if (!p.joined) std::abort();
  const std::vector<Id32> members = p.a.client.group_members(p.gid);
  std::size_t author_bytes = 0, forward_bytes = 0, author_puts = 0, forward_puts = 0;
  for (auto _ : state) {
    const std::size_t a0 = p.a.store->outbox_puts, b0 = p.b.store->outbox_puts;
    const Bytes m = p.next_message("a line of text in a busy group");
    p.b.client.apply_group(p.now, p.a.client.id(), m);
    state.PauseTiming();
    author_puts = p.a.store->outbox_puts - a0;
    forward_puts = p.b.store->outbox_puts - b0;
    author_bytes = pending_bytes(p.a.client, members, p.last);
    forward_bytes = pending_bytes(p.b.client, members, client::forward_id(p.last, p.a.client.id()));
    state.ResumeTiming();
  }
  const double others = static_cast<double>(n - 1);
  state.counters["envelopes"] = others + others * static_cast<double>(n - 2);
  state.counters["author_envelope_bytes"] = static_cast<double>(author_bytes) / others;
  state.counters["bytes"] =
      static_cast<double>(author_bytes) + others * static_cast<double>(forward_bytes);
  state.counters["outbox_writes"] =
      static_cast<double>(author_puts) + others * static_cast<double>(forward_puts);
}
BENCHMARK(BM_GroupMessageCost)->Apply(members);

// The commit that adds the last member and that member's Welcome (the bare
// group's encodings), and the client's path-update envelope, against the
// 262,144-byte gossip payload and the 1,048,576-byte envelope limit.
void BM_GroupSizes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Pair p(n);
  bool updated = false;
  for (auto _ : state) updated = p.a.client.update_group_path(p.now, p.gid);
  state.counters["add_commit_bytes"] = static_cast<double>(p.add_commit_bytes);
  state.counters["welcome_bytes"] = static_cast<double>(p.welcome_bytes);
  state.counters["added_by_client"] = p.joined ? 1 : 0;
  state.counters["client_refused_at_members"] = static_cast<double>(p.refused_at);
  state.counters["update_envelope"] = static_cast<double>(p.largest_gossip());
  state.counters["update_made"] = updated ? 1 : 0;
  state.counters["gossip_limit"] = static_cast<double>(gossip::kMaxPayload);
  state.counters["envelope_limit"] = 1'048'576;
}
BENCHMARK(BM_GroupSizes)
    ->Arg(8)
    ->Arg(32)
    ->Arg(100)
    ->Arg(255)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The client's path update (commit, records, signing, outbox) next to the bare
// group's commit on the same state.
void BM_ClientCommit(benchmark::State& state) {
  Pair p(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!p.a.client.update_group_path(p.now, p.gid)) state.SkipWithError("commit refused");
  }
}
BENCHMARK(BM_ClientCommit)->Apply(members);

void BM_GroupCommit(benchmark::State& state) {
  Pair p(static_cast<std::size_t>(state.range(0)));
  const mls::Group& g = p.a.client.groups().tables().groups.at(p.gid);
  for (auto _ : state) {
    state.PauseTiming();
    mls::Group copy = g.clone();
    state.ResumeTiming();
    auto r = copy.commit({}, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GroupCommit)->Apply(members);

// A member applying the creator's path update (checks, processing, records,
// receipt and forwards) next to the bare group's processing of it.
void BM_ClientProcess(benchmark::State& state) {
  Pair p(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!p.a.client.update_group_path(p.now, p.gid)) std::abort();
    Bytes gossip;
    for (const auto& [mid, env] : p.a.client.outbox().pending_for(p.b.client.id())) {
      auto e = Envelope::decode(env);
      if (const auto* g = std::get_if<envelope::GroupGossip>(&e->body)) gossip = g->message;
    }
    const std::uint64_t epoch = p.b.client.groups().tables().groups.at(p.gid).epoch();
    state.ResumeTiming();
    p.b.client.apply_group(p.now, p.a.client.id(), gossip);
    state.PauseTiming();
    if (p.b.client.groups().tables().groups.at(p.gid).epoch() != epoch + 1) std::abort();
    // Settle A's items so the next pending list holds the next commit alone.
    for (const auto& [mid, env] : p.a.client.outbox().pending_for(p.b.client.id())) {
      p.a.client.on_envelope(p.now, p.b.client.id(), Envelope{envelope::Delivered{mid}});
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClientProcess)->Apply(members);

void BM_GroupProcess(benchmark::State& state) {
  Pair p(static_cast<std::size_t>(state.range(0)));
  mls::Group committer = p.a.client.groups().tables().groups.at(p.gid).clone();
  const mls::Commit c = committer.commit({}, {})->commit;
  const mls::Group& member = p.b.client.groups().tables().groups.at(p.gid);
  for (auto _ : state) {
    state.PauseTiming();
    mls::Group copy = member.clone();
    state.ResumeTiming();
    if (!copy.process(c)) state.SkipWithError("process failed");
  }
}
BENCHMARK(BM_GroupProcess)->Apply(members);

}  // namespace
