#pragma once
// Origins and fixed response headers shared by the page policy and the web view's
// scheme handlers.
#include <array>
#include <string_view>
#include <utility>

namespace wxr::config {

// The web view serves the asset protocol and the command channel under these origins.
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// Headers of every asset-protocol response: an asset shown in a frame never runs script,
// and its declared type is taken as given.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAssetResponseHeaders{
    {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}}};

}  // namespace wxr::config
