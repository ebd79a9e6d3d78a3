// The Cands decoder over arbitrary bytes: a value that decodes re-encodes to bytes
// that decode to the same value, and its punch candidates stay bounded.
#include <cstdlib>

#include "client/cands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  const auto c = client::Cands::decode(ByteView(data, size));
  if (!c) return 0;
  const auto again = client::Cands::decode(c->encode());
  if (!again || *again != *c) std::abort();
  if (client::punch_candidates(*c).size() > client::Cands::kMaxAddrs * 49) std::abort();
  return 0;
}
