// DeviceList::decode on arbitrary bytes: any failure must be Invalid, whatever
// decodes must encode back to the input, and checking its signatures must not
// fail on a hostile list.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "keys/account.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wxr::ByteView in(data, size);
  const auto list = wxr::account::DeviceList::decode(in);
  if (!list) {
    if (list.error() != wxr::WireError::Invalid) __builtin_trap();
    return 0;
  }
  const wxr::Bytes again = list->encode();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  if (list->active.size() > wxr::account::kMaxActive) __builtin_trap();
  if (list->revoked.size() > wxr::account::kMaxRevoked) __builtin_trap();
  (void)list->verify();
  (void)list->in_effect_count();
  return 0;
}
