#pragma once
// The shell's commands, one row each: the only list of their names. The dispatcher
// (desktop/command_registry.cpp) runs each through its argument reader
// `read_<name>` (desktop/commands.cpp); the access check (desktop/config/acl.cpp) takes
// its grant from here; a command whose slot is empty answers "NOT_BUILT: <part>/<name>",
// and the front-end (frontend/js/errors.js) words that by the part alone.
//
// Columns: name, part (what a person would call the feature behind it), grant.
//   grant `app`: the application's own command, always allowed to the embedded page.
// Adding a command: one row here, its `read_<name>` and its slot in `Commands`.
#define WXR_SHELL_COMMANDS(X)                    \
  X(engine_start, engine, app)                   \
  X(engine_request, engine, app)                 \
  X(account_remove, account, app)                \
  X(pick_files, file_dialogs, app)               \
  X(pick_image, file_dialogs, app)               \
  X(save_path, file_dialogs, app)                \
  X(save_bytes, file_dialogs, app)               \
  X(open_file, previews, app)                    \
  X(cache_path, files, app)                      \
  X(write_cache, files, app)                     \
  X(preview_text, previews, app)                 \
  X(preview_stage, previews, app)                \
  X(preview_save_copy, previews, app)            \
  X(pdf_pages, previews, app)                    \
  X(rec_open, recordings, app)                   \
  X(rec_append, recordings, app)                 \
  X(rec_close, recordings, app)                  \
  X(qr_svg, qr, app)                             \
  X(qr_matrix, qr, app)                          \
  X(qr_scan, qr, app)                            \
  X(recovery_show, recovery, app)                \
  X(recovery_hide, recovery, app)                \
  X(recovery_restore, recovery, app)             \
  X(sysaudio_start, sysaudio, app)               \
  X(sysaudio_stop, sysaudio, app)                \
  X(udp_open, udp, app)                          \
  X(udp_send, udp, app)                          \
  X(udp_close, udp, app)                         \
  X(app_close, shell, app)                       \
  X(notify, shell, app)                          \
  X(autostart_get, autostart, app)               \
  X(autostart_set, autostart, app)
