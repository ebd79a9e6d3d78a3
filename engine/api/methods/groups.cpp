#include "api/methods/groups.h"

#include <vector>

#include "api/engine.h"
#include "api/features_common.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

using features::hex_param;

Json id_list(const std::vector<client::Id32>& ids, std::size_t from = 0,
             std::size_t count = SIZE_MAX) {
  Json out = Json::array();
  for (std::size_t i = from; i < ids.size() && out.size() < count; ++i) {
    out.push_back(hex_lower(ids[i]));
  }
  return out;
}

Json group_views(const Client& c) {
  Json out = Json::array();
  for (const auto& [gid, state] : c.group_states()) {
    out.push_back({{"id", hex_lower(gid)},
                   {"name", utf8_text(as_bytes(c.group_name(gid).value_or("")))},
                   {"members", id_list(c.group_members(gid))}});
  }
  for (const client::Id16& gid : c.left_group_ids()) {
    out.push_back({{"id", hex_lower(gid)},
                   {"name", utf8_text(as_bytes(c.group_name(gid).value_or("")))},
                   {"members", Json::array()},
                   {"left", true}});
  }
  return out;
}

}  // namespace

Answer group_create(Engine& e, const Json& params) {
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(name.error());
  const std::string kept = first_chars(*name, kGroupNameChars);
  const client::Id16 gid =
      e.call([&kept](Client& c, std::uint64_t) { return c.create_group(kept); });
  return Json{{"id", hex_lower(gid)}};
}

Answer group_members(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  const std::uint64_t offset = count_member(params, "offset").value_or(0);
  std::size_t limit = features::capped_count(params, "limit", kMembersDefault, kMembersMax);
  if (limit == 0) limit = 1;
  const auto all = e.call([g = *conv](Client& c, std::uint64_t) { return c.group_members(g); });
  const std::size_t from = offset < all.size() ? static_cast<std::size_t>(offset) : all.size();
  return Json{{"total", all.size()}, {"members", id_list(all, from, limit)}};
}

Answer group_policy(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  return e.call([g = *conv](Client& c, std::uint64_t) {
    const GroupPolicy p = c.group_policy(g);
    std::vector<client::Id32> admins;
    for (const auto& a : p.admins) {
      if (c.is_group_admin(g, a)) admins.push_back(a);
    }
    const auto creator = c.group_admin(g);
    return Json{
        {"version", p.version},        {"creator", creator ? Json(hex_lower(*creator)) : Json()},
        {"admins", id_list(admins)},   {"sendAdmins", p.send_admins},
        {"infoAdmins", p.info_admins}, {"annAdmins", p.ann_admins}};
  });
}

Answer group_set_policy(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto admins = hex32_list(params, "admins");
  if (!admins) return std::unexpected(admins.error());
  const bool send = flag_off(params, "sendAdmins");
  const bool info = flag_off(params, "infoAdmins");
  std::optional<bool> ann;
  if (const auto it = params.find("annAdmins"); it != params.end() && it->is_boolean()) {
    ann = it->get<bool>();
  }
  const bool ok = e.call([&, g = *conv](Client& c, std::uint64_t now) {
    if (!ann) return c.set_group_policy(now, g, std::move(*admins), send, info);
    return c.put_group_policy(now, g, std::move(*admins), send, info, *ann);
  });
  if (!ok) {
    return std::unexpected(
        EngineError::coded("NOT_CREATOR", "only the group creator can change admins and settings"));
  }
  return Json{{"ok", true}};
}

Answer group_update(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  const bool ok =
      e.call([g = *conv](Client& c, std::uint64_t now) { return c.update_group_path(now, g); });
  return Json{{"ok", ok}};
}

Answer group_remove(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto member = hex_param<32>(params, "member");
  if (!member) return std::unexpected(member.error());
  const bool ok = e.call([g = *conv, m = *member](Client& c, std::uint64_t now) {
    return c.remove_group_member(now, g, m);
  });
  return Json{{"ok", ok}};
}

Answer group_leave(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  e.call([g = *conv](Client& c, std::uint64_t) { c.leave_group(g); });
  return Json{{"ok", true}};
}

Answer group_exporter(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto label = str_param(params, "label");
  if (!label) return std::unexpected(label.error());
  // The client derives its own group secrets from the same input under "wxr/"
  // labels; an application must never obtain one of them.
  if (label->starts_with("wxr/"))
    return std::unexpected(EngineError::coded("BAD", "reserved label"));
  auto secret = e.call([g = *conv, &label](Client& c, std::uint64_t) {
    return c.group_exporter(g, as_bytes(std::string_view(*label)));
  });
  if (!secret) {
    return std::unexpected(EngineError::coded("NO_GROUP", "not a member of this group"));
  }
  return Json{{"key", hex_lower(secret->first.view())}, {"epoch", secret->second}};
}

std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte but a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

Answer group_list(Engine& e, const Json&) {
  return e.call([](Client& c, std::uint64_t) { return group_views(c); });
}

}  // namespace wxr::api
