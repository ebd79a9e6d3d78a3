// An event-room QR text read at a time taken from the input. A room that parses
// expires within (now, now + 262,800], has a clean name of at most 60 characters,
// and its own QR text parses back to the same secret and expiry, with the name
// changed only by ':' becoming ' ' and trailing white space trimmed.
//
// Input: [now: u64 seconds, big-endian][text]. Keeps nothing between inputs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "mesh/event.h"
#include "messaging/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr;
  if (size < 8) return 0;
  std::uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | data[i];
  const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

  const auto room = mesh::EventRoom::parse(text, now);
  if (!room) return 0;
  if (room->expires <= now || room->expires - now > mesh::EventRoom::kMaxAheadS) {
    __builtin_trap();
  }
  if (!utf8::valid(as_bytes(room->name))) __builtin_trap();
  if (text::length(room->name) > mesh::EventRoom::kMaxName) __builtin_trap();
  if (mesh::clean(room->name, mesh::EventRoom::kMaxName) != room->name) __builtin_trap();

  const auto back = mesh::EventRoom::parse(room->qr(), now);
  if (!back) __builtin_trap();
  if (back->secret.array() != room->secret.array() || back->expires != room->expires) {
    __builtin_trap();
  }
  // Only trailing white space goes: the name never begins the text.
  std::string shown = "x" + room->name;
  for (char& c : shown) c = c == ':' ? ' ' : c;
  if (back->name != text::trim(shown).substr(1)) __builtin_trap();
  return 0;
}
