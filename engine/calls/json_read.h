#pragma once
// The few JSON lookups the call modules read peer and caller input with. Each
// checks the kind before it reads; none throws.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wxr::calls::json_read {

// obj[key] when obj is an object holding key; otherwise null.
inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// obj[key] when it is a string; otherwise null.
inline const std::string* text(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = member(obj, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The elements of the array v when every one is a string and there are at most max;
// otherwise (v null or of another kind included) nothing.
inline std::optional<std::vector<std::string>> texts(const nlohmann::json* v,
                                                     std::size_t max = SIZE_MAX) {
  if (!v || !v->is_array() || v->size() > max) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace wxr::calls::json_read
