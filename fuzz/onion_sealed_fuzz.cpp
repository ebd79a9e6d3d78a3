// Sealed-block opening of arbitrary bytes, and of a valid block (with a reply
// block) with the input XORed over it. An untouched block must open to its
// message; a reply block that comes out must wrap a reply.
//
// Between inputs it keeps only the three fixed nodes and the valid sealed block, built
// before the first input and only read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "onion_fuzz_common.h"
#include "overlay/onion_sealed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  using namespace wxr::onion;
  const ByteView input(data, size);
  const auto& ns = fuzzing::nodes();
  static const Bytes valid = [] {
    fuzzing::FixedRng r("sealed block");
    auto pair = surb::create(fuzzing::route(), r).value();
    const Bytes msg{'s', 'e', 'a', 'l'};
    auto block = sealed::seal(fuzzing::nodes()[0].secret, fuzzing::nodes()[1].hop.public_key,
                              &pair.surb, msg, r)
                     .value();
    return Bytes(block.begin(), block.end());
  }();

  (void)sealed::open(ns[1].secret, input);
  const Bytes block = fuzzing::perturb(valid, input);
  auto opened = sealed::open(ns[1].secret, block);
  if (block == valid && (!opened || opened->message.size() != 4 || !opened->surb)) std::abort();
  if (opened && opened->surb) {
    fuzzing::FixedRng rng("sealed reply");
    if (!opened->surb->wrap(opened->message, rng)) std::abort();
  }
  return 0;
}
