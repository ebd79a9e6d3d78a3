// Group::load on arbitrary bytes: a loaded group saves to bytes that load again
// and save identically.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/mls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto g = wxr::mls::Group::load(wxr::ByteView(data, size));
  if (!g) return 0;
  const wxr::SecretBytes saved = g->save();
  auto again = wxr::mls::Group::load(saved.view());
  if (!again) __builtin_trap();
  const wxr::SecretBytes resaved = again->save();
  if (!std::equal(saved.view().begin(), saved.view().end(), resaved.view().begin(),
                  resaved.view().end())) {
    __builtin_trap();
  }
  return 0;
}
