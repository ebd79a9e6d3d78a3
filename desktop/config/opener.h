#pragma once
// What the opener component may hand to the system. Each check is pure and decides
// before anything is opened; the platform performs the open only after success.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace wxr::config {

// "open a URL": the URL must match an allow pattern of the grant's scope record and no
// deny pattern, byte for byte ("HTTPS://x" is not "https://*"). Error:
// "URL not allowed by the opener's scope: <url>".
[[nodiscard]] std::expected<void, std::string> check_open_url(std::string_view url);

// "open a local path": granted without a path scope, and an empty path scope admits no
// path, so this always fails with "path not allowed by the opener's scope: <path>".
// Files reach the default application through the shell's open_file and its checks.
[[nodiscard]] std::expected<void, std::string> check_open_path(std::string_view path);

// "reveal an item in its folder": only a path the shell's path guard accepts.
using PathGuard = std::function<bool(std::string_view path)>;
[[nodiscard]] std::expected<void, std::string> check_reveal(std::string_view path,
                                                            const PathGuard& path_allowed);

}  // namespace wxr::config
