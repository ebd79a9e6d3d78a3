#pragma once
// Recordings and cache files: files the page fills through the shell. Recordings
// are chosen in a save dialog and appended to block by block while they are on
// `App::recordings`; cache files are written in one piece into the profile's
// cache folder <app cache dir>/default, which the path guard lets through.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "desktop/commands.h"

namespace wxr::desktop {

class App;

inline constexpr std::size_t kCacheWriteMax = 67'108'864;

// The operating system's text for an error number: "<message> (os error <n>)".
[[nodiscard]] std::string os_error_text(int err);

// The cache file name of `name`: only ASCII letters, digits, "-", "." and "_",
// the first 96 of them; "file" when none remains.
[[nodiscard]] std::string cache_name(std::string_view name);
// <app cache dir>/default, or the platform's error text. Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> profile_cache_dir(App& app);
// The cache file's path for `name`, as UTF-8 text; creates the profile's cache
// folder (even when nothing is written later). The platform's or the system's
// error text on failure.
[[nodiscard]] std::expected<std::string, std::string> cache_file_path(App& app,
                                                                      std::string_view name);

// Writes `body` to `path`, creating or truncating the file. The system's error
// text on failure; a partly written file stays.
[[nodiscard]] std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                                ByteView body, bool append);
// Up to `max` bytes from the start of the file, or the system's error text.
[[nodiscard]] std::expected<Bytes, std::string> read_file_prefix(const std::filesystem::path& path,
                                                                 std::size_t max);

// Fills `rec_open`, `rec_append`, `rec_close`, `cache_path` and `write_cache`.
void install_files(Commands& c);

}  // namespace wxr::desktop
