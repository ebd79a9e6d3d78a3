#include "desktop/winstate.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace wxr::desktop::winstate {

namespace {

using nlohmann::json;

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A JSON integer that fits 64 signed bits, or nothing.
std::optional<std::int64_t> integer(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

bool on_monitor(const Rect& m, std::int32_t x, std::int32_t y) {
  // Wide arithmetic: a huge monitor must not wrap the bounds.
  const std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
  return mx - 100 < x && x < mx + mw - 100 && my <= y && y + 50 <= my + mh;
}

}  // namespace

std::optional<std::filesystem::path> state_path(Platform& platform) {
  auto base = platform.app_data_dir();
  if (!base) return std::nullopt;
  return *base / "window.json";
}

std::optional<Placement> placement(std::string_view text, std::span<const Rect> monitors) {
  const json obj = json::parse(text, nullptr, false);
  if (!obj.is_object()) return std::nullopt;
  const auto x = integer(obj, "x"), y = integer(obj, "y");
  const auto w = integer(obj, "w"), h = integer(obj, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  Placement p;
  p.size = {low32(*w), low32(*h)};
  p.position = {static_cast<std::int32_t>(low32(*x)), static_cast<std::int32_t>(low32(*y))};
  if (p.size.width < 480 || p.size.width > 10'000) return std::nullopt;
  if (p.size.height < 360 || p.size.height > 10'000) return std::nullopt;
  bool placed = false;
  for (const Rect& m : monitors) placed = placed || on_monitor(m, p.position.x, p.position.y);
  if (!placed) return std::nullopt;
  const auto max = obj.find("max");
  p.maximize = max != obj.end() && max->is_boolean() && max->get<bool>();
  return p;
}

void save(Platform& w) {
  const auto path = state_path(w);
  if (!path) return;
  if (w.is_minimized().value_or(false)) return;
  const bool maximized = w.is_maximized().value_or(false);
  json state = json::object();
  if (const auto old = read_text(*path)) {
    json parsed = json::parse(*old, nullptr, false);
    if (parsed.is_object()) state = std::move(parsed);
  }
  if (!maximized) {
    const auto pos = w.outer_position();
    const auto size = w.inner_size();
    if (pos && size) {
      state = {{"x", pos->x}, {"y", pos->y}, {"w", size->width}, {"h", size->height}};
    }
  }
  state["max"] = maximized;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << state.dump();
}

void restore(Platform& platform) {
  const auto path = state_path(platform);
  if (!path) return;
  const auto text = read_text(*path);
  if (!text) return;
  const auto p = placement(*text, platform.monitors());
  if (!p) return;
  platform.set_inner_size(p->size);
  platform.set_outer_position(p->position);
  if (p->maximize) platform.maximize();
}

}  // namespace wxr::desktop::winstate
