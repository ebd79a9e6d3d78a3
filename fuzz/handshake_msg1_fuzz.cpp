// The responder reading message 1 and writing message 2.
//
// Between inputs it keeps only the fixture's identities, suites and PSK, built before
// the first input and never changed.
#include <cstddef>
#include <cstdint>

#include "channel_fuzz_common.h"
#include "transport/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto r = Responder::read_msg1_write_msg2_with(
      fuzzing::responder_identity(), fuzzing::responder_suites(), fuzzing::prologue(),
      &fuzzing::psk(), ByteView(data, size), fuzzing::payload2(), fuzzing::seq<32>(0xa1),
      fuzzing::seq<32>(0xc1));
  if (r && r->second.size() != 1286 + fuzzing::payload2().size()) __builtin_trap();
  return 0;
}
