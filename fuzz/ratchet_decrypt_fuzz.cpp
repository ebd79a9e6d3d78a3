// Session::decrypt on arbitrary messages and on real messages changed by the input.
// A refused message must leave the session exactly as it was.
//
// Between inputs it keeps only the fixture's saved sessions and messages; every check
// loads its own session from them. The fixture's keys come from the operating system,
// as the ratchet draws them itself, so they differ from one process to the next; a
// finding reproduces from its file when the failure does not hang on those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keys/crypto.h"
#include "keys/kem.h"
#include "keys/ratchet.h"

namespace {

using namespace wxr;
using namespace wxr::ratchet;

struct Fixture {
  SecretBytes receiver;  // mid-conversation, with a skipped key
  SecretBytes fresh;     // a responder that has received nothing
  Bytes next;            // a real message the receiver has not seen
  Bytes first;           // the initiator's first message, for the fresh responder
};

const Fixture& fixture() {
  static const Fixture f = [] {
    RatchetParams p;
    p.secret = Key<32>(ByteArray<32>{4, 2});
    p.key_hi.fill(2);
    p.key_lo.fill(1);
    const auto kem = crypto::KemSecret::generate();
    const auto dh = crypto::DhSecret::generate();
    Session a = std::move(*Session::initiate(p, {kem.public_key(), dh.public_key()}));
    PrekeySecrets secrets{kem.seed().clone(), dh.secret().clone()};
    Session b = Session::respond(p, secrets);
    Fixture out;
    out.fresh = b.to_bytes();
    out.first = *a.encrypt(as_bytes("hello"));
    (void)b.decrypt(out.first);
    (void)a.decrypt(*b.encrypt(as_bytes("back")));
    (void)a.encrypt(as_bytes("skipped"));
    out.next = *a.encrypt(as_bytes("next"));
    out.receiver = b.to_bytes();
    return out;
  }();
  return f;
}

void check(const SecretBytes& state, ByteView message) {
  Session s = std::move(*Session::from_bytes(state.view()));
  if (s.decrypt(message)) return;
  const SecretBytes after = s.to_bytes();
  if (!std::equal(after.view().begin(), after.view().end(), state.view().begin(),
                  state.view().end())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  const ByteView in(data, size);
  check(f.receiver, in);
  check(f.fresh, in);
  if (size < 3) return 0;
  // Bytes 0-1 pick a position, bit 0 of byte 2 cuts the message there, the rest is
  // XORed into it from that position.
  for (const auto& [state, base] : {std::pair{&f.receiver, &f.next}, {&f.fresh, &f.first}}) {
    Bytes m = *base;
    const std::size_t at = ((std::size_t{data[0]} << 8) | data[1]) % m.size();
    if (data[2] & 1) m.resize(at);
    for (std::size_t i = 3; i < size && at + i - 3 < m.size(); ++i) m[at + i - 3] ^= data[i];
    check(*state, m);
  }
  return 0;
}
