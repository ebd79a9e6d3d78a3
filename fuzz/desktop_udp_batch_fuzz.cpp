// The UDP bridge's send path as the page drives it: the "x-id" header reader and
// the batch walk. The first input byte gives the header's length, the rest is the
// body. Records must lie inside the body, in order, and account for no more bytes
// than it has.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/commands.h"
#include "desktop/udpbridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wxr::desktop;
  if (size == 0) return 0;
  const std::size_t header_len = data[0] < size - 1 ? data[0] : size - 1;
  const std::string header(reinterpret_cast<const char*>(data + 1), header_len);
  const auto id = header_u32(Headers{{"x-id", header}}, "x-id");
  if (id && (header.empty() || header.size() > 11)) __builtin_trap();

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
