#include "api/channels.h"

#include <algorithm>
#include <optional>

#include "api/engine.h"
#include "base/wire.h"

namespace wxr::api {

namespace {

using channel::AdminList;
using channel::Channel;
using channel::ChannelInvite;
using channel::Key;
using channel::Post;

struct LoadedChannel {
  Channel channel;
  std::vector<Key> neighbours;
};

std::optional<Bytes> hex_member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return hex_decode(it->get_ref<const std::string&>());
}

std::vector<Key> stored_neighbours(const Json& obj) {
  std::vector<Key> out;
  const auto it = obj.find("nb");
  if (it == obj.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (out.size() == channel::kMaxNeighbours) break;
    if (!item.is_string()) continue;
    if (auto k = unhex32_opt(item.get_ref<const std::string&>())) out.push_back(*k);
  }
  return out;
}

std::optional<LoadedChannel> read_channel_record(ByteView value) {
  const Json obj = json_from_stored(value);
  if (!obj.is_object()) return std::nullopt;
  const std::optional<Bytes> inv_bytes = hex_member(obj, "inv");
  if (!inv_bytes) return std::nullopt;
  auto inv = ChannelInvite::decode(*inv_bytes);
  if (!inv) return std::nullopt;
  AdminList admins = AdminList::empty(inv->id);
  if (const std::optional<Bytes> a = hex_member(obj, "admins")) {
    if (auto list = AdminList::decode(*a)) admins = std::move(*list);
  }
  const auto read = obj.find("read");
  const bool read_flag = !(read != obj.end() && read->is_boolean() && !read->get<bool>());
  return LoadedChannel{Channel::join(std::move(*inv), admins, read_flag, kChannelLimits),
                       stored_neighbours(obj)};
}

std::optional<Post> read_post_record(ByteView value) {
  const std::optional<Bytes> bytes = hex_decode(utf8_text(value));
  if (!bytes) return std::nullopt;
  auto post = Post::decode(*bytes);
  if (!post) return std::nullopt;
  return std::move(*post);
}

}  // namespace

std::string channel_record_key(const channel::ChannelId& id) {
  return std::string(kChannelPrefix) + hex_lower(id);
}

std::string post_record_key(const channel::Post& post) {
  return std::string(kPostPrefix) + hex_lower(post.channel) + "." + hex_lower(post.id());
}

std::string channel_record_value(const channel::Channel& ch) {
  Json nb = Json::array();
  for (const Key& k : ch.neighbours()) nb.push_back(hex_lower(k));
  const Json rec{{"admins", hex_lower(ch.admins().encode())},
                 {"inv", hex_lower(ch.invite().encode())},
                 {"nb", std::move(nb)},
                 {"read", ch.read()}};
  return rec.dump();
}

std::string post_record_value(const channel::Post& post) { return hex_lower(post.encode()); }

void load_records(ChannelMap& map, const std::vector<StoredRecord>& records, std::uint64_t now) {
  std::map<channel::ChannelId, std::vector<Key>> neighbours;
  std::vector<Post> posts;
  for (const auto& [key, value] : records) {
    if (key.starts_with(kPostPrefix)) {
      if (auto p = read_post_record(value)) posts.push_back(std::move(*p));
      continue;
    }
    auto rec = read_channel_record(value);
    if (!rec) continue;
    const channel::ChannelId id = rec->channel.id();
    neighbours.insert_or_assign(id, std::move(rec->neighbours));
    map.insert_or_assign(id, std::move(rec->channel));
  }
  std::stable_sort(posts.begin(), posts.end(),
                   [](const Post& a, const Post& b) { return a.time < b.time; });
  for (const Post& p : posts) {
    const auto it = map.find(p.channel);
    if (it != map.end()) (void)it->second.receive(p, std::nullopt, now);
  }
  for (auto& [id, keys] : neighbours) map.at(id).set_neighbours(std::move(keys));
}

// ---- The engine's channel store operations ----

void Engine::chan_load() {
  std::lock_guard loaded(chan_->loaded_m);
  if (chan_->loaded) return;
  chan_->loaded = true;
  const std::vector<StoredRecord> records = call([s = chan_.get()](Client& c, std::uint64_t) {
    s->store_reads.fetch_add(1);
    std::vector<StoredRecord> out;
    for (const std::string_view prefix : {kChannelPrefix, kPostPrefix}) {
      for (std::string& key : c.meta_keys(prefix)) {
        if (auto value = c.meta_get(key)) out.emplace_back(std::move(key), std::move(*value));
      }
    }
    return out;
  });
  std::lock_guard lk(chan_->m);
  load_records(chan_->map, records, now_ms());
}

void Engine::chan_persist(const channel::Channel& ch) {
  call([key = channel_record_key(ch.id()), value = channel_record_value(ch)](
           Client& c, std::uint64_t) { c.meta_put(key, as_bytes(value)); });
}

void Engine::chan_store_post(const channel::Post& post) {
  call([key = post_record_key(post), value = post_record_value(post)](Client& c, std::uint64_t) {
    c.meta_put(key, as_bytes(value));
  });
}

}  // namespace wxr::api
