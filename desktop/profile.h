#pragma once
// The profile's folders and the files the page may use, on the two parts of the
// shell they need: the platform's folders and the path guard's set. Modules take
// these parts rather than the whole App (app.h keeps short forms on the App).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/pathguard.h"
#include "desktop/platform/platform.h"

namespace wxr::desktop {

class App;

// The profile name: "default".
[[nodiscard]] std::string_view profile();
// <app data dir>/profiles/default, or the platform's error text. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(Platform& platform);
// <app cache dir>/default, or the platform's error text. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> profile_cache_dir(
    Platform& platform);
// <data_dir>.granted, or nothing when the data folder cannot be worked out.
[[nodiscard]] std::optional<std::filesystem::path> granted_file(Platform& platform);
[[nodiscard]] GuardPlaces guard_places(Platform& platform);

// The path guard with the platform that knows where its state lives.
struct PageFiles {
  Platform& platform;
  GrantedSet& granted;
};
void grant(const PageFiles& files, const std::filesystem::path& path);
[[nodiscard]] bool path_allowed(const PageFiles& files, std::string_view path);

// How a module's command slots reach their parts from the App they are called
// with; registration hands these over, so the module needs no App definition.
template <class Parts>
using PartsOf = std::function<Parts(const std::shared_ptr<App>&)>;

}  // namespace wxr::desktop
