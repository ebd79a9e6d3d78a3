// Offline mode: handling one received beacon (key derivation for every contact, then
// recognition) next to bare recognition with the keys already derived, at 1, 160
// and 1,000 contacts; and "offline.status" with 32 live links. The beacon comes
// from a stranger under the restriction, so every contact is tried and no reply,
// connect or dial follows.
#include <benchmark/benchmark.h>

#include "mesh/beacon.h"
#include "mesh/offline.h"
#include "mesh/offline_methods.h"
#include "mesh/tests/node_fixture.h"

namespace wxr::mesh {
namespace {

class Host final : public OfflineHost {
 public:
  explicit Host(runtime::Executor ex) : ex_(std::move(ex)) {}
  ClientKeys read_keys() override { return {}; }
  bool ip_protect() override { return true; }
  std::vector<ScopeEntry> event_room_scopes() override { return {}; }
  void dial_nearby(const ByteArray<32>&, const SocketAddr&) override {}
  Id16 direct_conv(const ByteArray<32>&, const ByteArray<32>&) const override { return {}; }
  void emit(const api::Json&) override {}
  runtime::Executor executor() const override { return ex_; }
  std::uint16_t engine_port() const override { return 1; }

 private:
  runtime::Executor ex_;
};

std::vector<NearbyContact> contacts(std::size_t n) {
  std::vector<NearbyContact> out;
  for (std::size_t i = 0; i < n; ++i) {
    ByteArray<32> id{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    out.push_back({id, Secret<32>(id)});
  }
  return out;
}

void BM_OnBeacon(benchmark::State& st) {
  runtime::Runtime rt;
  const OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};
  ref.state->restrict_inbound = true;
  ref.state->keys.value.contacts = contacts(static_cast<std::size_t>(st.range(0)));
  const Bytes beacon = beacon::build(1, 2, {}, 0);
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 0);
  for (auto _ : st) ref.on_beacon(beacon, from);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OnBeacon)->Arg(1)->Arg(160)->Arg(1'000);

void BM_BareRecognise(benchmark::State& st) {
  std::vector<Secret<32>> keys;
  for (const NearbyContact& c : contacts(static_cast<std::size_t>(st.range(0)))) {
    keys.push_back(beacon::key(c.nearby_secret, c.id));
  }
  const auto b = beacon::parse(beacon::build(1, 2, {}, 0));
  for (auto _ : st) benchmark::DoNotOptimize(beacon::recognise(*b, keys));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BareRecognise)->Arg(1)->Arg(160)->Arg(1'000);

void BM_StatusWith32Links(benchmark::State& st) {
  constexpr std::size_t kLinks = 32;
  runtime::Runtime rt;
  const OfflineRef ref{std::make_shared<Offline>(), std::make_shared<Host>(rt.executor())};
  MeshNode node = testing::start_node(rt);
  ref.state->mesh.value = node;
  std::vector<testing::BarePeer> peers;
  // Over ::1: the node's per-address bound counts the IPv4-mapped loopback form.
  for (std::size_t i = 0; i < kLinks; ++i) peers.emplace_back(testing::loop6(node.port()));
  if (!testing::eventually([&] { return node.links().size() == kLinks; })) {
    st.SkipWithError(("links up: " + std::to_string(node.links().size())).c_str());
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(offline_dispatch(ref, "offline.status", {}));
  node.stop();
}
BENCHMARK(BM_StatusWith32Links)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wxr::mesh
