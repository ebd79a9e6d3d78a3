#include "api/methods/event.h"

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

}  // namespace wxr::api
