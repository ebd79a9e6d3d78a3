// Corpus replay for fuzz targets when no fuzzing engine is linked: every file of
// the named folders (or the named files) is run, then a fixed number of seeded
// mutations of them, so a run is repeatable and takes seconds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void run(const Bytes& b) { wxr::fuzzing::run_exact(b.data(), b.size()); }

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 5) {
      case 0:  // flip a bit
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // set a byte to an interesting value
        if (!b.empty()) {
          static constexpr std::uint8_t kVals[] = {0, 1, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff};
          b[rng() % b.size()] = kVals[rng() % std::size(kVals)];
        }
        break;
      case 2:  // truncate
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:  // insert random bytes
        for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
          b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % (b.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
        }
        break;
      default:  // duplicate a slice
        if (b.size() > 1 && b.size() < (1u << 20)) {
          const std::size_t from = rng() % b.size();
          const std::size_t len = 1 + rng() % (b.size() - from);
          Bytes slice(b.begin() + static_cast<long>(from),
                      b.begin() + static_cast<long>(from + len));
          b.insert(b.end(), slice.begin(), slice.end());
        }
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> corpus;
  for (auto& in : wxr::fuzzing::read_inputs(std::vector<std::string>(argv + 1, argv + argc))) {
    corpus.push_back(std::move(in.bytes));
  }
  corpus.emplace_back();  // the empty input always runs
  const char* env = std::getenv("WXR_FUZZ_MUTATIONS");
  const long mutations = env ? std::atol(env) : 2000;
  for (const auto& b : corpus) run(b);
  std::mt19937_64 rng(0x77786dULL);
  for (long i = 0; i < mutations; ++i) run(mutate(corpus[rng() % corpus.size()], rng));
  std::printf("replayed %zu corpus inputs and %ld mutations\n", corpus.size(), mutations);
  return 0;
}
