#include "api/methods/event.h"

#include <algorithm>
#include <cmath>

#include "api/engine.h"
#include "api/methods/offline.h"
#include "base/hex.h"
#include "mesh/event.h"

namespace wxr::api {

namespace {

constexpr std::uint64_t kDefaultHours = 12;

std::string room_id(const mesh::EventRoom& room) {
  return hex_lower(std::get<mesh::Scope::Conversation>(room.scope().scope.v).id);
}

}  // namespace

Answer event_room_create(Engine& e, const Json& p) {
  auto name = str_param(p, "name");
  if (!name) return std::unexpected(name.error());
  const std::uint64_t hours =
      (p.is_object() ? count_member(p, "hours") : std::nullopt).value_or(kDefaultHours);
  const mesh::EventRoom room = mesh::EventRoom::create(*name, e.now_ms() / 1000, hours);
  event_room_save(e.poster(), room);
  return Json{{"qr", room.qr()}, {"id", room_id(room)}, {"expires", room.expires}};
}

Answer event_room_join(Engine& e, const Json& p) {
  auto qr = str_param(p, "qr");
  if (!qr) return std::unexpected(qr.error());
  const auto room = mesh::EventRoom::parse(*qr, e.now_ms() / 1000);
  if (!room)
    return std::unexpected(EngineError::coded("BAD_QR", "not a Wexmor event QR or expired"));
  event_room_save(e.poster(), *room);
  return Json{{"id", room_id(*room)}, {"name", room->name}, {"expires", room->expires}};
}

Answer event_room_list(Engine& e, const Json&) {
  Json out = Json::array();
  for (const mesh::EventRoom& r : event_rooms(e.poster(), e.now_ms() / 1000)) {
    out.push_back(
        Json{{"expires", r.expires}, {"id", room_id(r)}, {"name", r.name}, {"qr", r.qr()}});
  }
  return out;
}

namespace {

std::vector<std::pair<ByteArray<32>, Secret<32>>> nearby(Engine& e) {
  return e.call([](Client& c, std::uint64_t) { return c.nearby_secrets(); });
}

// A JSON integer as a 32-bit signed number (larger ones clamped to its range), or
// the default for any other value.
std::int32_t i32_param(const Json& p, std::string_view key, std::int32_t fallback) {
  if (!p.is_object()) return fallback;
  const auto it = p.find(key);
  if (it == p.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
  }
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(it->get<std::int64_t>(), INT32_MIN, INT32_MAX));
}

double number_param(const Json& p, std::string_view key) {
  if (!p.is_object()) return 0;
  const auto it = p.find(key);
  return it != p.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

Answer event_presence_tags(Engine& e, const Json&) {
  const std::uint64_t now = e.now_ms();
  Json tags = Json::array();
  for (const auto& [id, secret] : nearby(e))
    tags.push_back(hex_lower(mesh::presence_tag(secret, now)));
  return Json{{"tags", std::move(tags)}, {"epochMs", mesh::kPresenceWindowMs}};
}

Answer event_presence_heard(Engine& e, const Json& p) {
  auto text = str_param(p, "tag");
  if (!text) return std::unexpected(text.error());
  const auto tag = unhex<6>(*text);
  if (!tag) return std::unexpected(tag.error());
  const std::int32_t rssi = i32_param(p, "rssi", -100);
  const std::int32_t tx = i32_param(p, "txPower", -59);
  auto pairs = nearby(e);
  const std::uint64_t now = e.now_ms();
  std::vector<Secret<32>> keys;
  for (const auto& pr : pairs) keys.push_back(pr.second.clone());
  const auto hit = mesh::recognise_presence(*tag, keys, now);
  if (!hit) return Json{{"contact", nullptr}};
  const double d = std::pow(10.0, (static_cast<double>(tx) - static_cast<double>(rssi)) / 25.0);
  const Json metres = std::isinf(d) ? Json(nullptr) : Json(std::round(d * 10) / 10);
  const char* near = d < 3 ? "here" : d < 15 ? "around" : "far";
  return Json{{"contact", hex_lower(pairs[*hit].first)}, {"metres", metres}, {"near", near}};
}

Answer event_sos(Engine& e, const Json& p) {
  const std::uint64_t acc = (p.is_object() ? count_member(p, "acc") : std::nullopt).value_or(0);
  std::string note;
  if (p.is_object() && p.contains("note") && p["note"].is_string())
    note = p["note"].get<std::string>();
  const Bytes body =
      mesh::sos_body(e.now_ms(), static_cast<std::uint16_t>(std::min<std::uint64_t>(acc, 65'535)),
                     note, number_param(p, "lat"), number_param(p, "lon"));
  return Json{{"body", hex_lower(body)}, {"ttlS", 21'600}};
}

Answer event_duty(Engine&, const Json& p) {
  struct Plan {
    std::uint64_t scan, period, carry;
    bool others;
  };
  constexpr Plan kNormal{6, 30, 33'554'432, true};
  Plan plan = kNormal;
  if (p.is_object()) {
    const std::uint64_t battery =
        std::min<std::uint64_t>(count_member(p, "battery").value_or(100), 100);
    const bool charging = flag_off(p, "charging");
    const bool background = p.contains("foreground") && p["foreground"] == false;
    if (charging) {
      plan = {10, 20, 67'108'864, true};
    } else if (battery < 20) {
      plan = {2, 300, 0, false};
    } else if (battery < 50) {
      plan = {3, 90, 8'388'608, true};
    } else if (background) {
      plan = {4, 60, 16'777'216, true};
    }
  }
  return Json{{"scanOnS", plan.scan},
              {"periodS", plan.period},
              {"carryBytes", plan.carry},
              {"carryForOthers", plan.others}};
}

}  // namespace wxr::api
