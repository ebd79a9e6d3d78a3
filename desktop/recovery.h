#pragma once
// The recovery-key screens and the QR commands. `recovery_show` asks the user to
// confirm who they are, protects the window and hands the page the words and
// their QR text from the engine; `recovery_restore` passes typed words back;
// `qr_svg`, `qr_matrix` draw QR codes of any text and `qr_scan` reads one out of
// a grey picture.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "desktop/commands.h"
#include "desktop/engine_slot.h"
#include "desktop/guarded.h"
#include "desktop/os_auth.h"
#include "desktop/profile.h"
#include "desktop/shell_engine.h"

namespace wxr::desktop {

// What the recovery commands use of the shell.
struct RecoveryParts {
  Platform& platform;
  Guarded<EngineHandle>& engine_slot;
  // App::fresh_account.
  std::atomic<FreshKey>& fresh_account;
  // Hands an engine handle back for release off this thread; holds the App.
  std::function<void(EngineHandle)> release_engine;
};
// The App's parts (app.cpp).
[[nodiscard]] RecoveryParts recovery_parts(const AppPtr& app);

// The prompt's reason: Indonesian when `lang` starts with "id", else English.
[[nodiscard]] std::string_view recovery_reason(std::string_view lang);
// The password dialog's text: whose login password it wants and what for (the
// reason of recovery_reason); without a user name, "your login password".
[[nodiscard]] std::string password_prompt(std::string_view user, std::string_view reason);
// The words split at white space and joined by single blanks.
[[nodiscard]] std::string normalise_words(std::string_view words);
// The text without white space at both ends.
[[nodiscard]] std::string trim_blank(std::string_view text);
// {"qr", "words"} copied out of the engine's "recoveryKey" answer; the JSON
// reader's message when the answer is not JSON.
[[nodiscard]] CommandResult shape_recovery_answer(std::string_view answer);

// `recovery_show` with the confirmation given (tests put a fake there). The first
// showing of a run that made the account skips the confirmation and clears
// `fresh_account` (put back when the engine gives no words); every other asks.
[[nodiscard]] AsyncResult show_recovery(RecoveryParts parts, std::string window, std::string lang,
                                        OsAuthFn auth);
// Clears `fresh_account`: a restored account's key is no new one.
[[nodiscard]] AsyncResult restore_recovery(RecoveryParts parts, std::string words,
                                           std::string name);

// A QR code: `width` modules a side, row by row, 1 for dark.
struct QrCode {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> modules;
};
// `text` at level M in the smallest version; "data too long" when it does not fit.
[[nodiscard]] std::expected<QrCode, std::string> qr_encode(std::string_view text);
[[nodiscard]] std::string qr_svg_text(const QrCode& code);
[[nodiscard]] std::string qr_matrix_text(const QrCode& code);
// The text of the first QR code the decoder reads in the grey picture, or nothing
// (also when width × height is not the body's length).
[[nodiscard]] std::optional<std::string> qr_scan_grey(std::uint64_t width, std::uint64_t height,
                                                      ByteView body);

// The confirmation `recovery_show` uses on one platform.
using AppAuth = std::function<OsAuthFn(Platform& platform)>;

// The shell's own confirmation: the App's platform password dialog titled
// "Wexmor" showing password_prompt(the options' user, reason), checked by one
// OsAuth made of `options` (its prompt is not used), whose count of wrong answers
// every App shares.
[[nodiscard]] AppAuth password_auth(OsAuth::Options options = {});

// Fills `recovery_show` (with `auth`), `recovery_hide`, `recovery_restore`,
// `qr_svg`, `qr_matrix` and `qr_scan`.
void install_recovery(Commands& c, AppAuth auth, PartsOf<RecoveryParts> parts);

}  // namespace wxr::desktop
