#pragma once
// File dialogs and saving: the page chooses files, an image or a place to save
// through the system's dialogs; every chosen path is granted to the page. Two
// commands also write: `save_bytes` (bytes the page holds) and `preview_save_copy`
// (a copy of a file the page may already use).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/commands.h"

namespace wxr::desktop {

class App;

inline constexpr std::size_t kSaveBytesMax = 16'777'216;

// The save dialog with `name` suggested, run off the runtime; the chosen path,
// granted, as text. Nothing when cancelled, failed or not a local path.
[[nodiscard]] runtime::Task<std::optional<std::string>> choose_save_path(AppPtr app,
                                                                         std::string name);

// The commands; each check comes before any dialog.
AsyncResult pick_files(AppPtr app);
AsyncResult pick_image(AppPtr app);
AsyncResult save_path(AppPtr app, std::string name);
AsyncResult save_bytes(AppPtr app, std::string name, Bytes body);
AsyncResult preview_save_copy(AppPtr app, std::string path, std::string name);

// Fills `pick_files`, `pick_image`, `save_path`, `save_bytes`, `preview_save_copy`.
void install_file_dialogs(Commands& c);

}  // namespace wxr::desktop
