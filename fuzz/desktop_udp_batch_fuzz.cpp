// The UDP bridge's send path as the page drives it: the "x-id" header reader and
// the batch walk. The first input byte gives the header's length, the rest is the
// body. Records must lie inside the body, in order, and account for no more bytes
// than it has.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands.h"
#include "desktop/udpbridge.h"

namespace {

// The id form written out on its own: an optional "+", then one or more digits
// (leading zeros are fine), worth at most 2^32 - 1.
std::optional<std::uint32_t> expected_id(std::string_view h) {
  if (!h.empty() && h.front() == '+') h.remove_prefix(1);
  if (h.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : h) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  if (size == 0) return 0;
  const std::size_t header_len = data[0] < size - 1 ? data[0] : size - 1;
  const std::string header(reinterpret_cast<const char*>(data + 1), header_len);
  const auto id = header_u32(Headers{{"x-id", header}}, "x-id");
  if (id != expected_id(header)) __builtin_trap();

  const wxr::ByteView body(data + 1 + header_len, size - 1 - header_len);
  const std::uint8_t* next = body.data();
  std::size_t covered = 0;
  for_each_record(body, [&](wxr::ByteView record) {
    if (record.data() != next + 2) __builtin_trap();
    if (record.data() + record.size() > body.data() + body.size()) __builtin_trap();
    next = record.data() + record.size();
    covered += 2 + record.size();
  });
  if (covered > body.size()) __builtin_trap();
  return 0;
}
