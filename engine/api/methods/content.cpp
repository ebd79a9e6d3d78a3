#include "api/methods/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api/engine.h"
#include "api/features_polls.h"
#include "api/features_search.h"
#include "api/input_file.h"
#include "base/wire.h"

namespace wxr::api::features {

namespace {

double number_or(const Json& obj, const char* key, double missing) {
  const auto it = obj.find(key);
  if (it == obj.end()) return missing;
  return it->is_number() ? it->get<double>() : std::numeric_limits<double>::quiet_NaN();
}

const Entry* find_entry(std::span<const Entry> entries, const MessageId& id) {
  for (const Entry& e : entries) {
    if (e.message_id == id) return &e;
  }
  return nullptr;
}

std::string vo_key(const MessageId& id) { return "vo." + hex_lower(id); }

// The first max bytes of a regular file (InputFile's errors otherwise).
std::expected<Bytes, EngineError> read_prefix(const std::string& path, std::size_t max) {
  auto f = InputFile::open(path, std::numeric_limits<std::uint64_t>::max());
  if (!f) return std::unexpected(f.error());
  return f->read_at(0, static_cast<std::size_t>(std::min<std::uint64_t>(f->size(), max)));
}

}  // namespace

Answer search_method(Engine& e, const Json& params) {
  auto q = str_param(params, "q");
  if (!q) return std::unexpected(q.error());
  std::optional<search::Id16> conv;
  if (const auto it = params.find("conv"); it != params.end() && it->is_string()) {
    auto id = unhex<16>(it->get_ref<const std::string&>());
    if (!id) return std::unexpected(id.error());
    conv = *id;
  }
  const std::size_t limit = capped_count(params, "limit", kSearchDefault, kSearchMax);
  const auto print = e.call([](Client& c, std::uint64_t) { return c.history_fingerprint(); });
  SearchCache& cache = e.content().search;
  std::lock_guard lock(cache.m);
  if (!cache.index || cache.fingerprint != print) {
    cache.index.reset();
    cache.index = e.call([](Client& c, std::uint64_t) { return build_index(c); });
    cache.fingerprint = print;
    ++cache.builds;
  }
  Json hits = Json::array();
  for (const search::Doc& d : cache.index->query(*q, conv, limit)) {
    hits.push_back(
        {{"conv", hex_lower(d.conversation)}, {"id", hex_lower(d.message)}, {"ts", d.time}});
  }
  return hits;
}

Answer poll_tally_method(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto text = str_param(params, "poll");
  if (!text) return std::unexpected(text.error());
  auto poll = unhex<16>(*text);
  if (!poll) return std::unexpected(poll.error());
  auto [eligible, entries] = e.call([c = *conv](Client& cl, std::uint64_t) {
    const auto members = cl.group_members(c);
    std::set<Identity32> voters(members.begin(), members.end());
    if (voters.empty()) {
      if (const auto log = cl.tables().logs.find(c); log != cl.tables().logs.end()) {
        voters.insert(log->second.members().begin(), log->second.members().end());
      }
    }
    return std::pair{std::move(voters), cl.entries(c)};
  });
  const auto t = e.content().polls.tally(*conv, *poll, *text, eligible, entries);
  if (!t) return std::unexpected(EngineError::coded("NO_POLL", "unknown or invalid poll"));
  Json voters = Json::array();
  for (const auto& per_option : t->voters) {
    Json ids = Json::array();
    for (const Identity32& v : per_option) ids.push_back(hex_lower(v));
    voters.push_back(std::move(ids));
  }
  return Json{{"counts", t->counts},
              {"voters", std::move(voters)},
              {"total", t->voter_count},
              {"closed", t->closed}};
}

Answer typing(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  std::uint8_t state = flag_on(params, "on") ? 1 : 0;
  if (const std::string* s = str_member(params, "state")) {
    state = *s == "off" ? 0 : *s == "recording" ? 2 : 1;
  }
  const std::size_t sent = e.call([c = *conv, state](Client& cl, std::uint64_t now) {
    return cl.send_typing_state(now, c, state);
  });
  return Json{{"sent", sent}};
}

Answer viewonce_state(Engine& e, const Json& params) {
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(id.error());
  // The id is used as written: only the lowercase form that message views show matches.
  const bool opened =
      e.call([key = "vo." + *id](Client& c, std::uint64_t) { return c.meta_get(key).has_value(); });
  return Json{{"opened", opened}};
}

Answer viewonce_consume(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto id = hex_param<16>(params, "id");
  if (!id) return std::unexpected(id.error());
  const bool consumed = e.call([c = *conv, m = *id](Client& cl, std::uint64_t) {
    const auto entries = cl.entries(c);
    const Entry* entry = find_entry(entries, m);
    if (entry == nullptr) return false;
    if (!is_view_once(json_from_stored(entry->body))) return false;
    cl.meta_put(vo_key(m), as_bytes(std::string_view("opened")));
    (void)cl.forget_message(c, m);
    return true;
  });
  if (!consumed) {
    return std::unexpected(EngineError::coded("NOT_VIEW_ONCE", "not a view-once message"));
  }
  Json out{{"ok", true}};
  if (const std::string* path = str_member(params, "path")) {
    out["fileDeleted"] = check_path(*path) && ::unlink(path->c_str()) == 0;
  }
  drop_search_index(e);
  return out;
}

Answer gif_info(Engine&, const Json& params) {
  auto path = path_param(params, "path");
  if (!path) return std::unexpected(path.error());
  auto bytes = read_prefix(*path, kGifReadMax);
  if (!bytes) return std::unexpected(bytes.error());
  return gif_facts(*bytes);
}

namespace {

Json track_view(const std::string& id, const rich::LiveTrack& t) {
  return Json{{"id", id},
              {"owner", hex_lower(t.id)},
              {"lat", t.point.latitude},
              {"lon", t.point.longitude},
              {"acc", t.point.accuracy},
              {"until", t.ends_at},
              {"seq", t.last_seq}};
}

}  // namespace

Answer location_live(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  const std::uint64_t now = e.now_ms();
  return e.call([c = *conv, now](Client& cl, std::uint64_t) {
    Json out = Json::array();
    for (const auto& [id, track] : live_tracks(cl.entries(c), now)) {
      if (track.active(now)) out.push_back(track_view(id, track));
    }
    return out;
  });
}

namespace {

std::string level_of(const Client& c, const ConvId& conv, const Entry* entry, bool muted,
                     bool mention_notify) {
  const std::string normal = muted ? "silent" : "normal";
  if (entry == nullptr) return "normal";
  const Json body = json_from_stored(entry->body);
  std::vector<std::string> texts;
  if (const auto m = body.is_object() ? body.find("m") : body.end();
      m != body.end() && m->is_array()) {
    for (std::size_t i = 0; i < m->size() && i < rich::kMaxMentionTexts; ++i) {
      if ((*m)[i].is_string()) texts.push_back((*m)[i]);
    }
  }
  const auto named = rich::mentions(texts);
  if (std::find(named.begin(), named.end(), c.id()) != named.end()) {
    return mention_notify ? "mention" : normal;
  }
  const bool all = flag_off(body, "all");
  if (all && mention_notify && c.is_group_admin(conv, entry->sender)) return "mention";
  return normal;
}

}  // namespace

Answer notify_classify(Engine& e, const Json& params) {
  auto conv = hex_param<16>(params, "conv");
  if (!conv) return std::unexpected(conv.error());
  auto id = str_param(params, "id");
  if (!id) return std::unexpected(id.error());
  const bool muted = flag_off(params, "muted");
  const bool mention_notify = flag_on(params, "mentionNotify");
  std::string level = e.call([&, c = *conv](Client& cl, std::uint64_t) {
    const auto entries = cl.entries(c);
    const Entry* entry = nullptr;
    for (const Entry& x : entries) {
      if (hex_lower(x.message_id) == *id) entry = &x;
      if (entry != nullptr) break;
    }
    return level_of(cl, c, entry, muted, mention_notify);
  });
  return Json{{"level", std::move(level)}};
}

namespace {

void apply_loc(std::map<std::string, rich::LiveTrack>& tracks, const Json& body, const Entry& e,
               std::uint64_t now) {
  const auto live = body.find("live");
  if (live == body.end() || !live->is_object()) return;
  const std::string* id = str_member(*live, "id");
  if (id == nullptr) return;
  const rich::Point p{number_or(body, "lat", std::numeric_limits<double>::quiet_NaN()),
                      number_or(body, "lon", std::numeric_limits<double>::quiet_NaN()),
                      number_or(body, "acc", 50)};
  const std::uint64_t seq = count_member(*live, "seq").value_or(0);
  if (const auto t = tracks.find(*id); t != tracks.end()) {
    (void)t->second.update(e.sender, seq, std::min(e.time_ms, now), p);
    return;
  }
  if (seq != 0) return;
  const std::uint64_t win = count_member(*live, "win").value_or(0);
  // Any window that does not fit 32 bits is no allowed window either.
  const auto w = static_cast<std::uint32_t>(std::min<std::uint64_t>(win, UINT32_MAX));
  if (auto t = rich::LiveTrack::start(e.sender, e.time_ms, w, now, p)) tracks.emplace(*id, *t);
}

}  // namespace

std::map<std::string, rich::LiveTrack> live_tracks(std::span<const Entry> entries,
                                                   std::uint64_t now) {
  std::map<std::string, rich::LiveTrack> tracks;
  for (const Entry& e : entries) {
    const Json body = json_from_stored(e.body);
    const std::string* t = str_member(body, "t");
    if (t == nullptr) continue;
    if (*t == "loc") apply_loc(tracks, body, e, now);
    if (*t != "locstop") continue;
    const std::string* id = str_member(body, "id");
    const auto track = id != nullptr ? tracks.find(*id) : tracks.end();
    if (track != tracks.end() && track->second.id == e.sender) track->second.stop();
  }
  return tracks;
}

std::uint64_t location_interval(const Json& params) {
  if (!params.is_object()) return 120;
  const std::uint64_t battery =
      std::min<std::uint64_t>(count_member(params, "battery").value_or(100), 100);
  const double speed = number_or(params, "speedMps", 0);
  std::uint64_t secs = speed > 8 ? 15 : speed > 1 ? 30 : 120;
  if (flag_off(params, "charging")) return secs;
  if (battery < 15) {
    secs *= 4;
  } else if (battery < 30) {
    secs *= 2;
  }
  const auto screen = params.find("screenOn");
  if (screen != params.end() && screen->is_boolean() && !screen->get<bool>()) secs += secs / 2;
  return std::min(secs, kIntervalMaxS);
}

Json gif_facts(ByteView bytes) {
  const auto facts = rich::gif_info(bytes);
  if (!facts) return Json{{"gif", false}};
  const std::uint64_t pixels = std::uint64_t{facts->width} * facts->height;
  return Json{{"gif", true},
              {"w", facts->width},
              {"h", facts->height},
              {"frames", facts->frames},
              {"autoplay", facts->frames <= kGifAutoplayFrames && pixels <= kGifAutoplayPixels}};
}

Answer location_interval_method(Engine&, const Json& params) {
  return Json{{"secs", location_interval(params)}};
}

}  // namespace wxr::api::features
