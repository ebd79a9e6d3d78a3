// The community methods: records the caller keeps and passes in and out as
// hexadecimal text; the engine stores none of them.
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/methods_channels.h"
#include "base/wire.h"
#include "messaging/community.h"

namespace wxr::api {

namespace {

using channel::Community;

EngineError too_many_groups() { return EngineError::coded("BAD", "too many groups"); }

Json id_list(const std::vector<channel::ChannelId>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(hex_lower(id));
  return out;
}

}  // namespace

Answer community_create(Engine& e, const Json& params) {
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(name.error());
  auto groups = hex16_list(params, "groups");
  if (!groups) return std::unexpected(groups.error());
  auto announce_text = str_param(params, "announce");
  if (!announce_text) return std::unexpected(announce_text.error());
  auto announce = unhex<16>(*announce_text);
  if (!announce) return std::unexpected(announce.error());
  // Over 100 groups the record could never be decoded or verified: refused here.
  if (groups->size() > channel::kMaxCommunityChannels) return std::unexpected(too_many_groups());
  auto rec = e.call([&](Client& c, std::uint64_t) {
    return Community::create(c.identity(), *name, std::move(*groups), *announce);
  });
  if (!rec) return std::unexpected(too_many_groups());
  return Json{{"community", hex_lower(rec->encode())}, {"id", hex_lower(rec->id)}};
}

Answer community_edit(Engine& e, const Json& params) {
  auto bytes = hex_param(params, "community");
  if (!bytes) return std::unexpected(bytes.error());
  auto rec = Community::decode(*bytes);
  if (!rec) return std::unexpected(EngineError::coded("BAD", "malformed"));
  auto groups = hex16_list(params, "groups");
  if (!groups) return std::unexpected(groups.error());
  const crypto::Identity me = device_identity(e);
  if (rec->owner != me.public_key()) {
    return std::unexpected(EngineError::coded("NOT_OWNER", "only the owner edits a community"));
  }
  if (groups->size() > channel::kMaxCommunityChannels) return std::unexpected(too_many_groups());
  // Left: a record already at the last version, which no edit can follow.
  auto next = Community::edit(*rec, me, std::move(*groups));
  if (!next) return std::unexpected(EngineError::coded("BAD", "malformed"));
  return Json{{"community", hex_lower(next->encode())}};
}

Answer community_check(Engine&, const Json& params) {
  auto bytes = hex_param(params, "community");
  if (!bytes) return std::unexpected(bytes.error());
  auto rec = Community::decode(*bytes);
  if (!rec || !rec->verify()) {
    return std::unexpected(EngineError::coded("FORGED", "invalid community"));
  }
  bool newer = true;
  if (const auto it = params.find("current"); it != params.end() && it->is_string()) {
    auto current_bytes = unhex_vec(it->get_ref<const std::string&>());
    if (!current_bytes) return std::unexpected(current_bytes.error());
    const auto current = Community::decode(*current_bytes);
    newer = current && Community::newer(*current, *rec);
  }
  return Json{{"announce", hex_lower(rec->announce)},
              {"groups", id_list(rec->channels)},
              {"id", hex_lower(rec->id)},
              {"name", rec->name},
              {"newer", newer},
              {"owner", hex_lower(rec->owner)},
              {"valid", true},
              {"version", rec->version}};
}

}  // namespace wxr::api
