#pragma once
// Recordings and cache files: files the page fills through the shell. Recordings
// are chosen in a save dialog and appended to block by block while they are on
// the open recordings (the App's `recordings`); cache files are written in one
// piece into the profile's cache folder <app cache dir>/default, which the path
// guard lets through. The module takes only the parts in FileParts.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "desktop/commands.h"
#include "desktop/guarded.h"
#include "desktop/profile.h"

namespace wxr::desktop {

inline constexpr std::size_t kCacheWriteMax = 67'108'864;

// The operating system's text for an error number: "<message> (os error <n>)".
[[nodiscard]] std::string os_error_text(int err);

// The cache file name of `name`: only ASCII letters, digits, "-", "." and "_",
// the first 96 of them; "file" when none remains.
[[nodiscard]] std::string cache_name(std::string_view name);
// The cache file's path for `name`, as UTF-8 text; creates the profile's cache
// folder (even when nothing is written later). The platform's or the system's
// error text on failure.
[[nodiscard]] std::expected<std::string, std::string> cache_file_path(Platform& platform,
                                                                      std::string_view name);

// Writes `body` to `path`, creating or truncating the file. The system's error
// text on failure; a partly written file stays.
[[nodiscard]] std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                                ByteView body, bool append);
// Up to `max` bytes from the start of the file, or the system's error text.
[[nodiscard]] std::expected<Bytes, std::string> read_file_prefix(const std::filesystem::path& path,
                                                                 std::size_t max);

// Recording files opened by `rec_open`.
using Recordings = Guarded<std::vector<std::filesystem::path>>;

// What the file commands use of the shell.
struct FileParts {
  Platform& platform;
  Recordings& recordings;
  // The save dialog as the page's `save_path` answers it: the chosen path, granted,
  // as text; null when cancelled. Holds the App while a recording is being chosen.
  std::function<AsyncResult(std::string name)> choose_save_path;
};

// Fills `rec_open`, `rec_append`, `rec_close`, `cache_path` and `write_cache`; each
// reaches the shell through `parts`.
void install_files(Commands& c, PartsOf<FileParts> parts);

}  // namespace wxr::desktop
