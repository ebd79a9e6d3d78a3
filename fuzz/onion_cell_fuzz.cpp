// Sphinx processing of arbitrary cells: the raw input at one hop, and a valid
// three-hop cell with the input XORed over it through every hop it survives. A
// cell that comes through untouched must deliver its message.
//
// Between inputs it keeps only the three fixed nodes and the valid cell, built before
// the first input and only read; every hop's replay cache is made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "onion_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  using namespace wxr::onion;
  const ByteView input(data, size);
  static const Bytes valid = [] {
    fuzzing::FixedRng rng("cell");
    const Bytes msg{'f', 'u', 'z', 'z'};
    return sphinx::create_cell(fuzzing::route(), FinalHop{FinalHop::Deliver{}}, msg, rng).value();
  }();

  (void)FinalHop::decode(input);
  ReplayCache raw_cache(4);
  (void)sphinx::process(fuzzing::nodes()[0].secret, input, raw_cache);

  const Bytes cell = fuzzing::perturb(valid, input);
  auto out = fuzzing::walk(cell);
  if (cell == valid) {
    auto* d = out ? std::get_if<Processed::Deliver>(&out->value) : nullptr;
    if (d == nullptr || d->message[0] != 'f') std::abort();
  }
  return 0;
}
