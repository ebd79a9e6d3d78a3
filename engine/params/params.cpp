#include "params/params.h"

#include <array>

#include "base/hex.h"
#include "base/json_depth.h"
#include "base/utf8.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::expected<std::string, EngineError> str_param(const Json& params, std::string_view key) {
  if (params.is_object()) {
    const auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(EngineError::invalid("missing " + std::string(key)));
}

std::optional<Bytes> hex_decode(std::string_view text) {
  return wxr::hex_decode(text, HexCase::Either);
}

std::expected<Bytes, EngineError> unhex_vec(std::string_view text) {
  std::optional<Bytes> b = hex_decode(text);
  if (!b) return std::unexpected(EngineError::invalid("hex"));
  return std::move(*b);
}

std::optional<ByteArray<32>> unhex32_opt(std::string_view text) {
  auto r = unhex<32>(text);
  if (!r) return std::nullopt;
  return *r;
}

std::expected<std::vector<ByteArray<32>>, EngineError> hex32_list(const Json& params,
                                                                  std::string_view key) {
  return hex_list<32>(params, key);
}

std::optional<Bytes> b64decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k < n ? b64_value(text[i + k]) : 0;
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
      out.push_back(static_cast<std::uint8_t>(acc >> (16 - 8 * k)));
    }
  }
  return out;
}

std::string b64encode(ByteView bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 3; ++k) acc = (acc << 8) | (k < n ? bytes[i + k] : 0u);
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(acc >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

Json json_from_stored(ByteView bytes) {
  // Bodies stored from peers are measured like any outside text.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!json_depth::within(text)) return Json();
  Json v = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json() : v;
}

std::string utf8_text(ByteView bytes) { return utf8::replace_invalid(bytes); }

std::string shown_input(std::string_view text) {
  constexpr std::size_t kShown = 8;
  if (text.size() <= kShown) return std::string(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

namespace {
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}
}  // namespace

bool flag_on(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}

bool flag_off(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

namespace {

std::string v6_text(const ByteArray<16>& ip) {
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  const bool mapped =
      g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) {
    return "::ffff:" + std::to_string(ip[12]) + "." + std::to_string(ip[13]) + "." +
           std::to_string(ip[14]) + "." + std::to_string(ip[15]);
  }
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (best_len < 2) best = 8;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (g[i] >> shift) & 0xF;
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      out += kDigits[d];
    }
  }
  return out;
}

}  // namespace

std::string addr_text(const SocketAddr& a) {
  if (a.is_v4()) {
    return std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." + std::to_string(a.ip[2]) +
           "." + std::to_string(a.ip[3]) + ":" + std::to_string(a.port);
  }
  std::string out = "[" + v6_text(a.ip);
  if (a.scope_id != 0) out += "%" + std::to_string(a.scope_id);
  return out + "]:" + std::to_string(a.port);
}

Json addr_list(const std::vector<SocketAddr>& addrs) {
  Json out = Json::array();
  for (const SocketAddr& a : addrs) out.push_back(addr_text(a));
  return out;
}

}  // namespace wxr::api

namespace wxr::api {
std::expected<Json, EngineError> parse_json_text(std::string_view text) {
  if (text.empty()) return Json::object();
  if (!json_depth::within(text)) {
    return std::unexpected(EngineError::invalid(std::string(json_depth::kTooDeep)));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // Not only parse errors: a number beyond a double's range is out_of_range.
    return std::unexpected(EngineError::invalid(e.what()));
  }
}
}  // namespace wxr::api
