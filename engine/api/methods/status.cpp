#include "api/methods/status.h"

#include <utility>

#include "api/engine.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

// The member as text when it is a string, else the empty text.
std::string optional_text(const Json& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json stored_text(const std::optional<Bytes>& value) {
  return value ? Json(utf8_text(*value)) : Json();
}

}  // namespace

Answer status_info(Engine& e, const Json&) {
  return e.call([](Client& c, std::uint64_t) {
    Json o = Json::object();
    o["identity"] = hex_lower(c.id());
    o["name"] = utf8_text(as_bytes(c.profile_name()));
    o["account"] = c.own_list() ? Json(hex_lower(c.own_list()->root_ed)) : Json();
    const auto saved = c.saved_conv();
    o["saved"] = saved ? Json(hex_lower(*saved)) : Json();
    o["holdsRoot"] = c.account().has_value();
    o["revoked"] = c.self_revoked();
    o["addrs"] = addr_list(c.candidate_addrs());
    return o;
  });
}

Answer bridge_stats(Engine& e, const Json&) {
  const Bridge& b = e.bridge();
  return Json{{"requests", b.requests.load()}, {"events", b.events.load()}};
}

Answer meta_get(Engine& e, const Json& params) {
  auto key = str_param(params, "key");
  if (!key) return std::unexpected(key.error());
  auto value = e.call([k = std::move(*key)](Client& c, std::uint64_t) { return c.meta_get(k); });
  return Json{{"value", stored_text(value)}};
}

Answer meta_put(Engine& e, const Json& params) {
  auto key = str_param(params, "key");
  if (!key) return std::unexpected(key.error());
  // A value that is absent or no string counts as empty, which deletes.
  e.call([k = std::move(*key), v = optional_text(params, "value")](Client& c, std::uint64_t) {
    c.meta_put(k, as_bytes(v));
  });
  return Json::object();
}

Answer meta_all(Engine& e, const Json& params) {
  return e.call([prefix = optional_text(params, "prefix")](Client& c, std::uint64_t) {
    Json all = Json::object();
    for (const std::string& key : c.meta_keys(prefix)) {
      // Keys gone between the listing and the read are left out.
      if (auto value = c.meta_get(key)) all[utf8_text(as_bytes(key))] = utf8_text(*value);
    }
    return all;
  });
}

}  // namespace wxr::api
