#pragma once
// Readers of the client's stored records that every area's loader shares.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "client/store_keys.h"
#include "store/store.h"

namespace wxr::client {

// Visits every record under prefix whose key text decodes to an N-byte id.
template <std::size_t N, class F>
void for_each_id(const Store& s, std::string_view prefix, F&& visit) {
  for (const std::string& key : s.keys(prefix)) {
    const auto id = bytes_from_hex<N>(std::string_view(key).substr(prefix.size()));
    if (!id) continue;
    const std::optional<Bytes> value = s.get(key);
    if (value) visit(*id, *value);
  }
}

// The text of a record, or empty when it is not UTF-8.
inline std::string utf8_or_empty(ByteView v) {
  if (!store::is_utf8(v)) return {};
  return std::string(v.begin(), v.end());
}

// Big-endian integers at a record offset the caller has checked.
inline std::uint64_t be64(ByteView v, std::size_t at) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 8; ++i) x = x << 8 | v[at + i];
  return x;
}
inline std::uint32_t be32(ByteView v, std::size_t at) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < 4; ++i) x = x << 8 | v[at + i];
  return x;
}

// Whether key itself is stored, even when its value cannot be read.
inline bool has_record(const Store& s, std::string_view key) {
  const std::vector<std::string> ks = s.keys(key);
  return std::find(ks.begin(), ks.end(), key) != ks.end();
}

}  // namespace wxr::client
