// The responder reading message 3.
//
// Between inputs it keeps only the fixture responder after message 2; each input reads
// message 3 with a copy of it, so the original never changes.
#include <cstddef>
#include <cstdint>

#include "channel_fuzz_common.h"
#include "transport/handshake.h"

namespace {

// The fixture responder after message 2; every input gets a copy of it.
const wxr::Responder& waiting() {
  using namespace wxr;
  static Responder r = [] {
    Initiator i = Initiator::with_keys(fuzzing::initiator_identity(), fuzzing::initiator_suites(),
                                       fuzzing::prologue(), &fuzzing::psk(), fuzzing::seq<32>(0x41),
                                       fuzzing::seq<64>(0x61));
    auto r = Responder::read_msg1_write_msg2_with(
        fuzzing::responder_identity(), fuzzing::responder_suites(), fuzzing::prologue(),
        &fuzzing::psk(), i.write_msg1(), fuzzing::payload2(), fuzzing::seq<32>(0xa1),
        fuzzing::seq<32>(0xc1));
    if (!r) __builtin_trap();
    return std::move(r->first);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  auto o = waiting().clone().read_msg3(ByteView(data, size));
  if (o && o->peer_identity != fuzzing::initiator_identity().public_key()) __builtin_trap();
  return 0;
}
