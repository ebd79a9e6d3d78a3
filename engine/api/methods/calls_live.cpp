// Live broadcasts (invites, stages, the relay decision) and meeting join, signalling
// and connect.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "api/engine.h"
#include "api/methods/calls.h"
#include "api/methods/contacts.h"
#include "base/hex.h"
#include "calls/live.h"
#include "keys/blake3.h"

namespace wxr::api {

namespace {

namespace live = calls::live;

constexpr std::uint64_t kMaxUploadKbps = 10'000'000;
constexpr std::size_t kMaxMeetFrame = 1'048'512;  // 1 MiB less 64
constexpr std::size_t kMaxMeetingId = 32;

EngineError bad(std::string_view what) { return EngineError::coded("BAD", what); }

// What a device says about itself when it decides whether it relays.
struct RelayMetrics {
  bool desktop = false, metered = false, unmetered_link = false, charging = false;
  float battery = 1.0F;
  std::uint32_t upload_kbps = 0;

  static RelayMetrics read(const Json& p) {
    RelayMetrics m;
    if (!p.is_object()) return m;
    m.desktop = flag_off(p, "desktop");
    m.metered = flag_off(p, "metered");
    m.unmetered_link = flag_off(p, "unmeteredLink");
    m.charging = flag_off(p, "charging");
    if (const auto b = p.find("battery"); b != p.end() && b->is_number()) {
      m.battery = static_cast<float>(b->get<double>());
    }
    m.upload_kbps = static_cast<std::uint32_t>(
        std::min(count_member(p, "uploadKbps").value_or(0), kMaxUploadKbps));
    return m;
  }
};

enum class Setting { Automatic, On, Off };

// A JSON bool as a setting; anything else is nothing.
std::optional<Setting> setting_of(const Json& p, std::string_view key) {
  if (!p.is_object()) return std::nullopt;
  const auto it = p.find(key);
  if (it == p.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>() ? Setting::On : Setting::Off;
}

struct Decision {
  bool relay = false;
  std::string_view reason;
};

Decision decide(const RelayMetrics& m, Setting s) {
  if (!m.unmetered_link || m.metered) return {false, "metered"};
  switch (s) {
    case Setting::Off:
      return {false, "off"};
    case Setting::Automatic:
      return m.desktop ? Decision{true, "ok"} : Decision{false, "off"};
    case Setting::On:
      if (m.charging || m.desktop || !(m.battery < 0.5F)) return {true, "ok"};
      return {false, "battery"};
  }
  return {false, "off"};
}

// The float as the shortest decimal that reads back to it (0.9, not 0.8999999761...);
// null when it is not finite.
Json float_json(float v) {
  if (!std::isfinite(v)) return Json();
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Json(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

std::string text_member(const Json& p, std::string_view key) {
  if (!p.is_object()) return {};
  const auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer stage_answer(bool ok, const live::Stage& stage) {
  return Json{{"ok", ok}, {"stage", stage.members}, {"max", live::Stage::kMax}};
}

}  // namespace

Answer live_cost(Engine&, const Json&) {
  return Json{{"audio", 28}, {"hd", 703}, {"low", 96}, {"sd", 253}};
}

Answer live_start(Engine& e, const Json& params) {
  struct Started {
    ByteArray<16> id;
    Json answer;
  };
  const std::uint64_t now_s = e.now_ms() / 1000;
  Started s = e.call([title = text_member(params, "title"), now_s](Client& c, std::uint64_t) {
    const live::LiveInvite::Made made = live::LiveInvite::create(c.identity(), title, now_s);
    const live::LiveInvite& inv = made.invite;
    return Started{inv.call_id, Json{{"meetingId", hex_lower(inv.call_id)},
                                     {"seed", hex_lower(made.seed.view())},
                                     {"callSigPub", hex_lower(inv.call_sig_pub)},
                                     {"invite", inv.encode()},
                                     {"title", inv.title}}};
  });
  CallMedia& cm = e.call_media();
  {
    std::lock_guard lk(cm.stages_m);
    cm.stages.insert_or_assign(s.id, live::Stage{});
  }
  return std::move(s.answer);
}

Answer live_stage(Engine& e, const Json& params) {
  auto id_text = str_param(params, "meetingId");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = unhex<16>(*id_text);
  if (!id) return std::unexpected(id.error());
  auto member = str_param(params, "member");
  if (!member) return std::unexpected(member.error());
  CallMedia& cm = e.call_media();
  std::lock_guard lk(cm.stages_m);
  live::Stage& stage = cm.stages[*id];
  const bool ok = stage.set(*member, flag_on(params, "on"));
  return stage_answer(ok, stage);
}

Answer live_join(Engine& e, const Json& params) {
  if (params.is_object() && params.contains("link")) return guest_join(e, params);
  auto text = str_param(params, "invite");
  if (!text) return std::unexpected(text.error());
  const auto inv = live::LiveInvite::decode(*text);
  if (!inv) return std::unexpected(bad("invalid or tampered live invite"));
  std::string seed = e.call([id = inv->call_id](Client& c, std::uint64_t) {
    return hex_lower(live::call_seed(c.identity(), id).view());
  });
  return Json{{"meetingId", hex_lower(inv->call_id)}, {"title", inv->title},
              {"host", hex_lower(inv->host)},         {"callSigPub", hex_lower(inv->call_sig_pub)},
              {"created", inv->created},              {"seed", std::move(seed)}};
}

Answer live_relay(Engine&, const Json& params) {
  const RelayMetrics m = RelayMetrics::read(params);
  const Decision d = decide(m, setting_of(params, "setting").value_or(Setting::Automatic));
  Json children = Json::object();
  for (const live::TierChildren& t : live::max_children(m.upload_kbps)) {
    children[std::string(t.tier)] = d.relay ? t.children : 0U;
  }
  return Json{{"relay", d.relay},
              {"reason", d.reason},
              {"default", m.unmetered_link && m.desktop && !m.metered},
              {"maxChildren", std::move(children)}};
}

Answer meet_join(Engine& e, const Json& params) {
  auto text = str_param(params, "meetingId");
  if (!text) return std::unexpected(text.error());
  auto meeting = unhex_vec(*text);
  if (!meeting) return std::unexpected(meeting.error());
  if (meeting->empty() || meeting->size() > kMaxMeetingId) return std::unexpected(bad("meetingId"));
  const ByteArray<32> digest = blake3::hash(*meeting);
  ByteArray<16> call_id{};
  std::copy_n(digest.begin(), call_id.size(), call_id.begin());
  auto [seed, pub] = e.call([call_id](Client& c, std::uint64_t) {
    const Secret<32> s = live::call_seed(c.identity(), call_id);
    return std::pair{hex_lower(s.view()), hex_lower(live::call_sig_pub(s))};
  });

  const RelayMetrics m = RelayMetrics::read(params);
  const std::string role = params.is_object() && params.contains("role") &&
                                   params["role"].is_string()
                               ? params["role"].get<std::string>()
                               : std::string("auto");
  const Setting setting = setting_of(params, "relaySetting")
                              .value_or(role == "forwarder" ? Setting::On : Setting::Automatic);
  Decision d = decide(m, setting);
  if (role == "leaf") d = {false, "leaf"};
  return Json{{"seed", std::move(seed)},
              {"callSigPub", std::move(pub)},
              {"role", d.relay ? "forwarder" : "leaf"},
              {"reason", d.reason},
              {"metrics",
               {{"metered", m.metered || !m.unmetered_link},
                {"relayOff", !d.relay},
                {"desktop", m.desktop},
                {"charging", m.charging},
                {"battery", float_json(m.battery)},
                {"uploadKbps", m.upload_kbps}}}};
}

Answer meet_send(Engine& e, const Json& params) {
  auto peer_text = str_param(params, "peer");
  if (!peer_text) return std::unexpected(peer_text.error());
  auto peer = unhex<32>(*peer_text);
  if (!peer) return std::unexpected(peer.error());
  auto data_text = str_param(params, "data");
  if (!data_text) return std::unexpected(data_text.error());
  auto data = b64decode(*data_text);
  if (!data) return std::unexpected(bad("data"));
  if (data->size() > kMaxMeetFrame) return std::unexpected(bad("frame too large"));
  const bool ok = e.call([p = *peer, d = std::move(*data), reliable = flag_on(params, "reliable")](
                             Client& c, std::uint64_t) { return c.meet_send(p, d, reliable); });
  return Json{{"ok", ok}};
}

Answer meet_connect(Engine& e, const Json& params) {
  auto text = str_param(params, "peer");
  if (!text) return std::unexpected(text.error());
  auto peer = unhex<32>(*text);
  if (!peer) return std::unexpected(peer.error());
  const bool online = e.call([p = *peer](Client& c, std::uint64_t now) {
    if (c.conn_for(p)) return true;
    c.connect_contact(now, p);
    return c.conn_for(p) != nullptr;
  });
  return Json{{"online", online}};
}

}  // namespace wxr::api
