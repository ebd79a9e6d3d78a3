// Reply blocks from arbitrary bytes, and replies through a valid block with the
// input XORed over the reply cell: decoding, wrapping, the route's processing and
// the creator's opening must refuse bad input without crashing.
//
// Between inputs it keeps only the three fixed nodes and the valid reply block with its
// secret, built before the first input and only read; the store is made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "onion_fuzz_common.h"
#include "overlay/onion_surb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  using namespace wxr::onion;
  const ByteView input(data, size);
  fuzzing::FixedRng rng("surb");
  static const SurbPair pair = [] {
    fuzzing::FixedRng r("surb block");
    return std::move(surb::create(fuzzing::route(), r).value());
  }();

  if (auto decoded = Surb::decode(input.first(std::min(input.size(), kSurbLen)))) {
    (void)decoded->wrap(input.subspan(std::min(input.size(), kSurbLen)), rng);
  }
  (void)pair.secret.open(input);

  const Bytes valid = pair.surb.wrap(Bytes{'r', 'e'}, rng).value().second;
  const Bytes cell = fuzzing::perturb(valid, input);
  auto out = fuzzing::walk(cell);
  auto* reply = out ? std::get_if<Processed::Reply>(&out->value) : nullptr;
  if (reply == nullptr) {
    if (cell == valid) std::abort();
    return 0;
  }
  auto area = pair.secret.open(reply->payload);
  if (cell == valid && (!area || (*area)[0] != 'r')) std::abort();
  // The store path: a secret under the id the cell names, consumed either way.
  SurbStore store;
  store.insert(SurbSecret{{}, reply->id, pair.secret.payload_key.clone()});
  (void)store.open(reply->id, reply->payload);
  if (store.size() != 0) std::abort();
  return 0;
}
