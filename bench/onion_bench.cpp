// Onion cells: building a three-hop cell, one hop's peel, Lioness over a payload,
// reply wrapping and sealed blocks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "keys/blake3.h"
#include "overlay/onion_crypto.h"
#include "overlay/onion_rng.h"
#include "overlay/onion_sealed.h"
#include "overlay/onion_sphinx.h"
#include "overlay/onion_surb.h"

namespace {

using namespace wxr;
using namespace wxr::onion;

// One relay on a bench path: the private key that peels a layer, beside the public half a cell's
// builder needs.
struct Node {
  Secret<32> secret;
  Hop hop;
};

// Keys come from the node's index, not from randomness, so each run measures the same path:
// make_nodes(3) derives from "bench0" to "bench2" and fills the ids with bytes 0, 1 and 2.
std::vector<Node> make_nodes(int n) {
  std::vector<Node> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = "bench" + std::to_string(i);
    Node node{blake3::derive_key("wexmor bench onion node", as_bytes(name)), {}};
    node.hop.public_key = onion::crypto::x25519_base(node.secret);
    node.hop.node_id.fill(static_cast<std::uint8_t>(i));
    out.push_back(std::move(node));
  }
  return out;
}

// Keeps path order, so nodes[0] is the first hop and its secret peels the outermost layer.
std::vector<Hop> hops_of(const std::vector<Node>& nodes) {
  std::vector<Hop> hops;
  for (const auto& n : nodes) hops.push_back(n.hop);
  return hops;
}

const Bytes kMessage(400, 0x42);

void BM_CellBuild(benchmark::State& state) {
  // Key derivation stays outside the loop; only cell building is timed.
  const auto hops = hops_of(make_nodes(static_cast<int>(state.range(0))));
  OsRng rng;
  for (auto _ : state) {
    auto cell = sphinx::create_cell(hops, FinalHop{FinalHop::Deliver{}}, kMessage, rng);
    benchmark::DoNotOptimize(cell);
  }
}
BENCHMARK(BM_CellBuild)->Arg(1)->Arg(3)->Arg(4);

void BM_PeelRelayHop(benchmark::State& state) {
  // With three hops, node 0 is a relay and its peel leaves a cell for the next hop.
  const auto nodes = make_nodes(3);
  OsRng rng;
  const Bytes cell =
      sphinx::create_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, kMessage, rng).value();
  for (auto _ : state) {
    ReplayCache cache(1);  // a fresh cache: the same cell is peeled again and again
    auto out = sphinx::process(nodes[0].secret, cell, cache);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PeelRelayHop);

void BM_PeelFinalHop(benchmark::State& state) {
  // A one-hop path makes node 0 the last hop, so the same call takes the delivery branch instead.
  const auto nodes = make_nodes(1);
  OsRng rng;
  const Bytes cell =
      sphinx::create_cell(hops_of(nodes), FinalHop{FinalHop::Deliver{}}, kMessage, rng).value();
  for (auto _ : state) {
    ReplayCache cache(1);
    auto out = sphinx::process(nodes[0].secret, cell, cache);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PeelFinalHop);

void BM_Lioness896(benchmark::State& state) {
  Secret<128> key;
  Bytes buf(kPayloadLen, 1);
  for (auto _ : state) {
    // Works in place, so each round encrypts the previous round's output.
    onion::crypto::lioness::encrypt(key, buf);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Lioness896);

void BM_SurbWrap(benchmark::State& state) {
  OsRng rng;
  // Made once before the loop, so the timing covers wrapping a reply and not creating the reply
  // block.
  auto pair = surb::create(hops_of(make_nodes(3)), rng).value();
  for (auto _ : state) {
    auto cell = pair.surb.wrap(kMessage, rng);
    benchmark::DoNotOptimize(cell);
  }
}
BENCHMARK(BM_SurbWrap);

void BM_SealedSealOpen(benchmark::State& state) {
  const auto nodes = make_nodes(2);
  OsRng rng;
  for (auto _ : state) {
    // Node 0 seals to node 1's public key and node 1 opens with its own secret; the reported time
    // is the sum of both.
    auto block = sealed::seal(nodes[0].secret, nodes[1].hop.public_key, nullptr, kMessage, rng);
    auto opened = sealed::open(nodes[1].secret, *block);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_SealedSealOpen);

}  // namespace
