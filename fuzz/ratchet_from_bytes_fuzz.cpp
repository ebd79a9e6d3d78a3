// Persisted ratchet sessions from arbitrary bytes: a session that loads must write
// a form that loads again to the same bytes.
//
// Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keys/ratchet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using wxr::ratchet::Session;
  auto s = Session::from_bytes(wxr::ByteView(data, size));
  if (!s) return 0;
  const wxr::SecretBytes once = s->to_bytes();
  auto again = Session::from_bytes(once.view());
  if (!again) std::abort();
  const wxr::SecretBytes twice = again->to_bytes();
  if (!std::equal(once.view().begin(), once.view().end(), twice.view().begin(),
                  twice.view().end())) {
    std::abort();
  }
  return 0;
}
