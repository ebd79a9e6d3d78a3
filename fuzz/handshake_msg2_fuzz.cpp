// The initiator reading message 2 and writing message 3.
//
// Between inputs it keeps only the fixture initiator after message 1; each input reads
// message 2 with a copy of it, so the original never changes.
#include <cstddef>
#include <cstdint>

#include "channel_fuzz_common.h"
#include "transport/handshake.h"

namespace {

// The fixture initiator after message 1; every input gets a copy of it.
const wxr::Initiator& written() {
  using namespace wxr;
  static Initiator i = [] {
    Initiator i = Initiator::with_keys(fuzzing::initiator_identity(), fuzzing::initiator_suites(),
                                       fuzzing::prologue(), &fuzzing::psk(), fuzzing::seq<32>(0x41),
                                       fuzzing::seq<64>(0x61));
    (void)i.write_msg1();
    return i;
  }();
  return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const auto& responder = fuzzing::responder_identity().public_key();  // built before any success
  auto o = written().clone().read_msg2_write_msg3(ByteView(data, size), fuzzing::payload3());
  if (o && o->peer_identity != responder) __builtin_trap();
  return 0;
}
