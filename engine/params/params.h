#pragma once
// The readers every request handler uses for its parameters, the decoders of the
// parameter forms, and the text forms the engine writes. All are pure and safe on
// any input: a bad value gives an error value, never a crash or a large allocation.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "params/error.h"

namespace wxr::api {

// Objects keep their members sorted by key, so every text written lists keys in
// ascending byte order.
using Json = nlohmann::json;

// The member `key` as text when params is an object and the member is a string;
// otherwise invalid argument "missing <key>".
[[nodiscard]] std::expected<std::string, EngineError> str_param(const Json& params,
                                                                std::string_view key);

// Hexadecimal digits ("0"-"9", "a"-"f", "A"-"F") in pairs into bytes; nothing for an
// odd length or any other character. The empty text is no bytes.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

// A caller's text as an error message shows it: whole up to 8 bytes; otherwise its
// first 8 bytes (shortened to whole UTF-8 characters), "…" and " (<n> bytes)", so
// that an error never carries a large input or most of a mistyped key.
[[nodiscard]] std::string shown_input(std::string_view text);

// Exactly N bytes from 2N digits (N = 6, 8, 16, 32, 64); otherwise invalid
// argument "hex: " followed by shown_input(text).
template <std::size_t N>
[[nodiscard]] std::expected<ByteArray<N>, EngineError> unhex(std::string_view text) {
  static_assert(N == 6 || N == 8 || N == 16 || N == 32 || N == 64);
  const std::optional<Bytes> b = text.size() == 2 * N ? hex_decode(text) : std::nullopt;
  if (!b) return std::unexpected(EngineError::invalid("hex: " + shown_input(text)));
  ByteArray<N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}
// Any number of bytes; invalid argument "hex" when the text does not decode.
[[nodiscard]] std::expected<Bytes, EngineError> unhex_vec(std::string_view text);
// 32 bytes from exactly 64 digits, else nothing.
[[nodiscard]] std::optional<ByteArray<32>> unhex32_opt(std::string_view text);
// The string members of the array params[key], in order, each as unhex<N> (the
// first bad one fails with its error); members of other kinds are skipped. An empty
// list when params is not an object or the member is missing or not an array.
template <std::size_t N>
[[nodiscard]] std::expected<std::vector<ByteArray<N>>, EngineError> hex_list(
    const Json& params, std::string_view key) {
  std::vector<ByteArray<N>> out;
  if (!params.is_object()) return out;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    auto v = unhex<N>(item.get_ref<const std::string&>());
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}
// hex_list<32>, under the name its callers use.
[[nodiscard]] std::expected<std::vector<ByteArray<32>>, EngineError> hex32_list(
    const Json& params, std::string_view key);

// Standard base64 (RFC 4648 alphabet): trailing "=" removed, groups of four from the
// start, a short last group of 2 or 3 characters gives 1 or 2 bytes with leftover
// bits ignored. Nothing for a last group of one character or a character outside
// the alphabet (the URL-safe "-" and "_" included).
[[nodiscard]] std::optional<Bytes> b64decode(std::string_view text);
// Standard base64 with "=" padding: 4 * ceil(n / 3) characters for n bytes.
[[nodiscard]] std::string b64encode(ByteView bytes);

// The JSON value held in a store record, or null when the bytes are not JSON or
// nest deeper than json_depth::kMax.
[[nodiscard]] Json json_from_stored(ByteView bytes);

// Bytes as valid UTF-8: every maximal ill-formed subpart becomes one U+FFFD. Texts
// from peers, files and the store pass through it before they enter a JSON value.
[[nodiscard]] std::string utf8_text(ByteView bytes);

// A non-negative integer member: present only when the member was written as an
// integer without a minus sign that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key);

// A default-on flag: false only when params is an object whose member is the JSON
// value false. A default-off flag: true only for the JSON value true.
[[nodiscard]] bool flag_on(const Json& params, std::string_view key);
[[nodiscard]] bool flag_off(const Json& params, std::string_view key);

// "a.b.c.d:port", or "[v6]:port" with the IPv6 address as RFC 5952 writes it (the
// longest run of two or more zero groups compressed, the first on a tie; lowercase;
// dotted only for IPv4-mapped "::ffff:a.b.c.d") and "%scope" inside the brackets
// when the scope id is not zero.
[[nodiscard]] std::string addr_text(const SocketAddr& a);
// A JSON array of the addresses' texts, in order.
[[nodiscard]] Json addr_list(const std::vector<SocketAddr>& addrs);

}  // namespace wxr::api

namespace wxr::api {
// A JSON text of parameters or configuration: "" reads as {}. Invalid argument with
// json_depth::kTooDeep for a text nested deeper than json_depth::kMax (checked
// before parsing), and with the reader's message for a text that is not JSON (its
// line and column) or holds a number beyond a double's range.
[[nodiscard]] std::expected<Json, EngineError> parse_json_text(std::string_view text);
}  // namespace wxr::api
