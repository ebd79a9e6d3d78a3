#pragma once
// Parameter readers and answer forms shared by the group and feature methods.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "params/error.h"
#include "params/params.h"

namespace wxr::api::features {

using Answer = std::expected<Json, EngineError>;

// The required string member key decoded as N bytes of hexadecimal: "missing
// <key>" when absent or not a string, the hex decoder's error otherwise.
template <std::size_t N>
[[nodiscard]] std::expected<ByteArray<N>, EngineError> hex_param(const Json& params,
                                                                 std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::unexpected(text.error());
  return unhex<N>(*text);
}

// A hit or page limit: fallback unless params[key] is a non-negative integer n, then
// the smaller of n and max.
[[nodiscard]] inline std::size_t capped_count(const Json& params, std::string_view key,
                                              std::size_t fallback, std::size_t max) {
  const auto n = count_member(params, key);
  if (!n) return fallback;
  return *n < max ? static_cast<std::size_t>(*n) : max;
}

// obj[key] when obj is an object and the member is a string, else null.
[[nodiscard]] inline const std::string* str_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A rich body that marks a view-once file: "vo" is the integer 1 (not 1.0, not true).
[[nodiscard]] inline bool is_view_once(const Json& body) {
  if (!body.is_object()) return false;
  const auto vo = body.find("vo");
  return vo != body.end() && vo->is_number_integer() && vo->get<std::int64_t>() == 1;
}

}  // namespace wxr::api::features
