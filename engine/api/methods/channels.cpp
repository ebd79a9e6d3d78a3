#include "api/methods/channels.h"

#include <cctype>
#include <string>
#include <utility>

#include "api/channels.h"
#include "api/engine.h"
#include "base/wire.h"
#include "messaging/channel.h"
#include "messaging/community.h"

namespace wxr::api {

namespace {

using channel::AdminList;
using channel::Channel;
using channel::ChannelId;
using channel::ChannelInvite;
using channel::Key;
using channel::Post;

// How many posts "channel.digest" names and "channel.missing" answers.
constexpr std::size_t kDigestIds = 50;
constexpr std::size_t kMissingPosts = 20;

EngineError no_channel() { return EngineError::coded("NO_CHANNEL", "unknown channel"); }

// Runs op on the held channel id under the map's lock, after the first load; fails
// with "NO_CHANNEL" when the channel is not held.
template <class Op>
auto with_channel(Engine& e, const ChannelId& id, Op&& op)
    -> decltype(op(std::declval<Channel&>())) {
  e.chan_load();
  ChannelState& s = e.channel_state();
  std::lock_guard lk(s.m);
  const auto it = s.map.find(id);
  if (it == s.map.end()) return std::unexpected(no_channel());
  return op(it->second);
}

std::expected<ChannelId, EngineError> id_param(const Json& params) {
  auto text = str_param(params, "id");
  if (!text) return std::unexpected(text.error());
  return unhex<16>(*text);
}

Json keys_json(const std::vector<Key>& keys) {
  Json out = Json::array();
  for (const Key& k : keys) out.push_back(hex_lower(k));
  return out;
}

Json body_json(const std::optional<Bytes>& body) { return body ? Json(utf8_text(*body)) : Json(); }

std::string status_of(channel::ReceiveError e) {
  std::string s(channel::to_string(e));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- Channels ----

}  // namespace

Answer channel_create(Engine& e, const Json& params) {
  auto name = str_param(params, "name");
  if (!name) return std::unexpected(name.error());
  e.chan_load();
  Channel ch = e.call([n = std::move(*name)](Client& c, std::uint64_t) {
    return Channel::create(c.identity(), n);
  });
  e.chan_persist(ch);
  Json answer{{"id", hex_lower(ch.id())}, {"invite", hex_lower(ch.invite().encode())}};
  ChannelState& s = e.channel_state();
  std::lock_guard lk(s.m);
  const ChannelId id = ch.id();
  s.map.insert_or_assign(id, std::move(ch));
  return answer;
}

Answer channel_join(Engine& e, const Json& params) {
  auto bytes = hex_param(params, "invite");
  if (!bytes) return std::unexpected(bytes.error());
  auto inv = ChannelInvite::decode(*bytes);
  if (!inv) return std::unexpected(EngineError::coded("BAD_INVITE", "not a channel invite"));
  e.chan_load();
  const ChannelId id = inv->id;
  Json answer{{"id", hex_lower(id)}, {"name", inv->name}};
  Channel ch = Channel::join(std::move(*inv), AdminList::empty(id), true, kChannelLimits);
  ChannelState& s = e.channel_state();
  std::lock_guard lk(s.m);
  // A channel already held keeps its admins, neighbours and posts.
  if (!s.map.contains(id)) {
    e.chan_persist(ch);
    s.map.emplace(id, std::move(ch));
  }
  return answer;
}

namespace {

Json channel_view(const Channel& ch) {
  return Json{
      {"admins", keys_json(ch.admins().admins)},   {"id", hex_lower(ch.id())},
      {"invite", hex_lower(ch.invite().encode())}, {"name", ch.invite().name},
      {"owner", hex_lower(ch.invite().owner)},     {"subscribersKnown", ch.neighbours().size()}};
}

}  // namespace

Answer channel_list(Engine& e, const Json&) {
  e.chan_load();
  ChannelState& s = e.channel_state();
  std::lock_guard lk(s.m);
  Json out = Json::array();
  for (const auto& [id, ch] : s.map) out.push_back(channel_view(ch));
  return out;
}

Answer channel_admins(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  auto keys = hex32_list(params, "admins");
  if (!keys) return std::unexpected(keys.error());
  const crypto::Identity me = device_identity(e);
  return with_channel(e, *id, [&](Channel& ch) -> Answer {
    if (ch.invite().owner != me.public_key()) {
      return std::unexpected(
          EngineError::coded("NOT_OWNER", "only the channel owner can change admins"));
    }
    // A list over the limit would never verify anywhere: refuse it before signing.
    auto list = AdminList::sign(me, ch.id(), ch.admins().version + 1, std::move(*keys));
    if (!list) return std::unexpected(EngineError::coded("BAD", "too many admins"));
    (void)ch.update_admins(*list);
    e.chan_persist(ch);
    return Json{{"list", hex_lower(list->encode())}};
  });
}

Answer channel_admins_update(Engine& e, const Json& params) {
  auto bytes = hex_param(params, "list");
  if (!bytes) return std::unexpected(bytes.error());
  auto list = AdminList::decode(*bytes);
  if (!list) return std::unexpected(EngineError::coded("BAD_LIST", "malformed"));
  return with_channel(e, list->channel, [&](Channel& ch) -> Answer {
    const bool applied = ch.update_admins(*list);
    if (applied) e.chan_persist(ch);
    return Json{{"applied", applied}};
  });
}

Answer channel_neighbours(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  auto peers = hex32_list(params, "peers");
  if (!peers) return std::unexpected(peers.error());
  return with_channel(e, *id, [&](Channel& ch) -> Answer {
    if (!ch.set_neighbours(std::move(*peers))) {
      return std::unexpected(EngineError::coded("BAD", "too many neighbours"));
    }
    e.chan_persist(ch);
    return Json{{"n", ch.neighbours().size()}};
  });
}

namespace {

// ---- Posts ----

}  // namespace

Answer channel_publish(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  auto body = str_param(params, "body");
  if (!body) return std::unexpected(body.error());
  const crypto::Identity me = device_identity(e);
  auto published =
      with_channel(e, *id, [&](Channel& ch) -> std::expected<channel::Published, EngineError> {
        auto p = ch.publish(me, e.now_ms(), as_bytes(*body));
        if (!p) {
          return std::unexpected(
              EngineError::coded("NOT_ADMIN", "only channel admins can post (or body too large)"));
        }
        return std::move(*p);
      });
  if (!published) return std::unexpected(published.error());
  e.chan_store_post(published->post);
  return Json{{"forwardTo", keys_json(published->forward_to)},
              {"post", hex_lower(published->post.encode())}};
}

Answer channel_receive(Engine& e, const Json& params) {
  auto bytes = hex_param(params, "post");
  if (!bytes) return std::unexpected(bytes.error());
  auto post = Post::decode(*bytes);
  if (!post) return std::unexpected(EngineError::coded("BAD_POST", "malformed post"));
  auto from_text = str_param(params, "from");
  if (!from_text) return std::unexpected(from_text.error());
  auto from = unhex<32>(*from_text);
  if (!from) return std::unexpected(from.error());
  using Outcome = std::expected<channel::Received, channel::ReceiveError>;
  auto got =
      with_channel(e, post->channel, [&](Channel& ch) -> std::expected<Outcome, EngineError> {
        return std::expected<Outcome, EngineError>(std::in_place,
                                                   ch.receive(*post, *from, e.now_ms()));
      });
  if (!got) return std::unexpected(got.error());
  if (!*got) return Json{{"status", status_of(got->error())}};
  e.chan_store_post(*post);
  return Json{{"author", hex_lower(post->author)},
              {"body", body_json((*got)->body)},
              {"forwardTo", keys_json((*got)->forward_to)},
              {"status", "new"},
              {"ts", post->time}};
}

Answer channel_posts(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  return with_channel(e, *id, [](Channel& ch) -> Answer {
    Json out = Json::array();
    for (const channel::HeldPost& h : ch.posts()) {
      out.push_back(Json{{"author", hex_lower(h.post.author)},
                         {"body", body_json(h.post.open(ch.invite().read_key))},
                         {"id", hex_lower(h.id)},
                         {"ts", h.post.time}});
    }
    return out;
  });
}

Answer channel_digest(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  return with_channel(e, *id, [](Channel& ch) -> Answer {
    Json ids = Json::array();
    for (const channel::PostId& p : ch.digest(kDigestIds)) ids.push_back(hex_lower(p));
    return Json{{"ids", std::move(ids)}};
  });
}

namespace {

// The post ids among params["ids"]; anything that is not 32 hexadecimal digits is
// passed over.
std::vector<channel::PostId> given_ids(const Json& params) {
  std::vector<channel::PostId> out;
  const auto it = params.find("ids");
  if (it == params.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    if (auto p = unhex<16>(item.get_ref<const std::string&>())) out.push_back(*p);
  }
  return out;
}

}  // namespace

Answer channel_missing(Engine& e, const Json& params) {
  auto id = id_param(params);
  if (!id) return std::unexpected(id.error());
  const std::vector<channel::PostId> theirs = given_ids(params);
  return with_channel(e, *id, [&](Channel& ch) -> Answer {
    Json posts = Json::array();
    for (const Post& p : ch.missing_for(theirs, kMissingPosts))
      posts.push_back(hex_lower(p.encode()));
    return Json{{"posts", std::move(posts)}};
  });
}

crypto::Identity device_identity(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.identity().clone(); });
}

std::expected<Bytes, EngineError> hex_param(const Json& params, std::string_view key) {
  auto text = str_param(params, key);
  if (!text) return std::unexpected(text.error());
  return unhex_vec(*text);
}

std::expected<std::vector<ByteArray<16>>, EngineError> hex16_list(const Json& params,
                                                                  std::string_view key) {
  return hex_list<16>(params, key);
}

}  // namespace wxr::api

// ---- Communities ----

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
