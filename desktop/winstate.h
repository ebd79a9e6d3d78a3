#pragma once
// The main window's place and size, kept in <app data dir>/window.json and put
// back at start-up when that place is still on a monitor. Every failure is silent.
// The module needs only the platform's window and folders (app.cpp hands them over).
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/platform/platform.h"

namespace wxr::desktop::winstate {

// <app data dir>/window.json, or nothing when the data folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> state_path(Platform& platform);

// Records the state of "main": nothing for a minimised window; a maximised one
// keeps the saved geometry and only sets "max".
void save(Platform& platform);
// Applies a saved state to "main" when it passes the limits.
void restore(Platform& platform);

// What a restore applies.
struct Placement {
  Size size;
  Point position;
  bool maximize = false;
};
// The placement that the file's text asks for against these monitors, or nothing
// (not an object, a key missing or not an integer, size or place out of range).
[[nodiscard]] std::optional<Placement> placement(std::string_view text,
                                                 std::span<const Rect> monitors);

}  // namespace wxr::desktop::winstate
