#include "desktop/profile.h"

namespace wxr::desktop {

std::string_view profile() { return "default"; }

std::expected<std::filesystem::path, std::string> data_dir(Platform& platform) {
  auto base = platform.app_data_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "profiles" / std::string(profile());
}

std::expected<std::filesystem::path, std::string> profile_cache_dir(Platform& platform) {
  auto base = platform.app_cache_dir();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(profile());
}

std::optional<std::filesystem::path> granted_file(Platform& platform) {
  auto dir = data_dir(platform);
  if (!dir) return std::nullopt;
  std::filesystem::path p = std::move(*dir);
  p += ".granted";
  return p;
}

GuardPlaces guard_places(Platform& platform) {
  GuardPlaces places{granted_file(platform), std::nullopt};
  if (auto cache = platform.app_cache_dir()) places.cache_root = *cache / std::string(profile());
  return places;
}

void grant(const PageFiles& files, const std::filesystem::path& path) {
  grant(files.granted, guard_places(files.platform), path);
}

bool path_allowed(const PageFiles& files, std::string_view path) {
  return path_allowed(files.granted, guard_places(files.platform), path);
}

}  // namespace wxr::desktop
