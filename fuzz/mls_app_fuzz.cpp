// AppMessage::decode, then Group::decrypt by a loaded group (input: u16 length,
// saved group, message bytes). Decrypting never changes the group.
//
// Keeps nothing between inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "mls_fuzz.h"

using namespace wxr::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(data, size);
  const wxr::ByteView message_bytes = parts ? parts->rest : wxr::ByteView(data, size);
  auto m = AppMessage::decode(message_bytes);
  if (!m) return 0;
  if (!fuzz::round_trips(*m, message_bytes.size())) __builtin_trap();
  if (!parts) return 0;
  auto g = Group::load(parts->saved);
  if (!g) return 0;
  const std::uint32_t generation = g->generation();
  (void)g->decrypt(*m);
  if (g->generation() != generation) __builtin_trap();
  return 0;
}
