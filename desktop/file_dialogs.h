#pragma once
// File dialogs and saving: the page chooses files, an image or a place to save
// through the system's dialogs; every chosen path is granted to the page. Two
// commands also write: `save_bytes` (bytes the page holds) and `preview_save_copy`
// (a copy of a file the page may already use). The module takes only DialogParts.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/commands.h"
#include "desktop/profile.h"

namespace wxr::desktop {

inline constexpr std::size_t kSaveBytesMax = 16'777'216;

// What the dialogs use of the shell: the platform's dialogs and the path guard.
// `hold` keeps their owner alive while a dialog is open.
struct DialogParts {
  PageFiles files;
  std::shared_ptr<const void> hold;
};

// The save dialog with `name` suggested, run off the runtime; the chosen path,
// granted, as text. Nothing when cancelled, failed or not a local path.
[[nodiscard]] runtime::Task<std::optional<std::string>> choose_save_path(DialogParts parts,
                                                                         std::string name);

// The commands; each check comes before any dialog.
AsyncResult pick_files(DialogParts parts);
AsyncResult pick_image(DialogParts parts);
AsyncResult save_path(DialogParts parts, std::string name);
AsyncResult save_bytes(DialogParts parts, std::string name, Bytes body);
AsyncResult preview_save_copy(DialogParts parts, std::string path, std::string name);

// Fills `pick_files`, `pick_image`, `save_path`, `save_bytes`, `preview_save_copy`;
// each reaches the shell through `parts`.
void install_file_dialogs(Commands& c, PartsOf<DialogParts> parts);

}  // namespace wxr::desktop
